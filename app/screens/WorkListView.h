#pragma once

#include <QLabel>
#include <QListView>
#include <QPixmap>
#include <QStyledItemDelegate>

namespace corvantile {

class WorkListModel;

// A list of work rows or reminders that grows with its rows (the page around
// it scrolls). Every row has the same height, so a change of the list costs
// a few rows' paint, never a layout of all of them.
//
// A row is pressed by a click, by Enter or Space on the current row, and by
// the accessibility tree's press action; each emits rowActivated once. A
// reminder row also paints "标记完成" and "推迟": a click on one of them (or
// its action in the accessibility tree) asks for that instead, and the
// context menu key or a right click asks for both (menuRequested).
//
// The history look (the yearly archive) shows record rows as the work look
// does, between lower rows for the years (kind "year", expandable: Right
// opens, Left closes, as in a tree) and for showing more (kind "more"); its
// rows are few, so their heights may differ.
class WorkListView : public QListView {
    Q_OBJECT
public:
    enum class Look { Work, Reminders, History };

    WorkListView(Look look, WorkListModel* model, QWidget* parent);

    Look look() const { return m_look; }
    WorkListModel* listModel() const { return m_model; }
    // Presses the row at `index`.
    void activate(const QModelIndex& index);
    // Makes the row of `key` current and selected; false when it is not listed.
    bool mark(const QString& key);
    // Where the row's "标记完成" button is painted (reminders), in viewport coordinates.
    QRect buttonRect(const QModelIndex& index) const;
    // Where its "推迟" button is painted (reminders).
    QRect postponeRect(const QModelIndex& index) const;
    // Where its due state ("已逾期 N 天") is painted, and where its texts are (reminders).
    QRect statusRect(const QModelIndex& index) const;
    QRect textRect(const QModelIndex& index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void rowActivated(const QString& kind, const QString& id);
    // Reminders: "标记完成" pressed; "推迟" pressed (its menu goes at `at`,
    // global); the row's menu asked for at `at`.
    void completeRequested(const QString& id);
    void postponeRequested(const QString& id, const QPoint& at);
    void menuRequested(const QString& id, const QPoint& at);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void followRows();
    int rowHeight() const;
    // The height of all rows together.
    int rowsHeight() const;

    Look m_look;
    WorkListModel* m_model;
    QPersistentModelIndex m_pressed;
};

// Paints one row: what the store holds, as plain text (no markup, `&` as
// written), one line of title and one of subtitle, elided, so a screen holds
// many rows.
class WorkRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    WorkRowDelegate(WorkListView::Look look, QObject* parent);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The uniform row height for `font` (record rows of the history look).
    int rowHeight(const QFont& font) const;
    // The height of one row of `kind` ("year" and "more" rows are lower).
    int rowHeight(const QFont& font, const QString& kind) const;
    // Where the parts of a reminder row go: computed once per paint, and the
    // same rectangles answer clicks. The due state always gets its full width.
    struct ReminderLayout {
        QRect text;
        QRect status;
        QRect postpone;
        QRect complete;
    };
    ReminderLayout reminderLayout(const QRect& row, const QFont& font, const QString& status) const;
    // The "标记完成" button inside a reminder row's rectangle.
    QRect buttonRect(const QRect& row, const QFont& font) const;

    static QFont titleFont(const QFont& base, WorkListView::Look look);
    static QFont smallFont(const QFont& base);
    // Lays `text` out from `topLeft` in at most `lines` lines of `width`,
    // wrapping at word boundaries or anywhere; returns the lines' text as laid
    // out (the last one elided when text is left over) and paints them when
    // `painter` is given.
    static QStringList drawLines(QPainter* painter, const QPointF& topLeft, qreal width, const QString& text,
        const QFont& font, int lines);

private:
    // One row as painted: its state, texts and fonts, read once per paint.
    struct Row {
        const WorkListView* view = nullptr;
        bool focused = false;
        bool hovered = false;
        bool selected = false;
        bool warning = false;
        bool expanded = false; // a year row that is open
        bool first = false; // the list's first row
        QString kind;
        QString title;
        QString subtitle;
        QString status;
        QRect rect;
        QFont base;
        QFont titleFont;
        QFont small;
        QColor text;
        QColor accent;
    };
    Row rowOf(const QStyleOptionViewItem& option, const QModelIndex& index) const;
    // The icons at the painter's pixel ratio, made again when it changes.
    void preparePixmaps(QPainter* painter, const QColor& accent) const;
    // A year of the archive, or its "show more" line.
    void paintGroup(QPainter* painter, const Row& row) const;
    // A work item: a card with icon, two lines, status and chevron.
    void paintCard(QPainter* painter, const Row& row) const;
    // A reminder: two lines, its due state, "推迟" and "标记完成".
    void paintReminder(QPainter* painter, const Row& row) const;
    // The title (two lines at most) and the subtitle below it.
    void paintText(QPainter* painter, const Row& row, const QPointF& topLeft, qreal width, const QColor& titleColour) const;
    void paintButton(QPainter* painter, const Row& row, const QRect& button, const QString& label) const;

    WorkListView::Look m_look;
    mutable QPixmap m_ticket;
    mutable QPixmap m_note;
    mutable QPixmap m_chevron;
    mutable QPixmap m_chevronDown;
    mutable qreal m_ratio = 0;
};

} // namespace corvantile
