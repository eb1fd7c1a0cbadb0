#pragma once

#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QTextLayout>

// Small building blocks shared by the pages.
namespace corvantile::widgets {

// A page title.
QLabel* title(const QString& text, QWidget* parent);
// Small text in the secondary colour (fixed texts; stored ones go through storedLabel).
QLabel* secondary(const QString& text, QWidget* parent);
// Gives a label the secondary look: smaller, in the secondary colour.
void makeSecondary(QLabel* label);
// Style sheets of the accent-coloured main button and of a plain white one,
// each with the theme's focus ring.
QString primaryStyle();
QString plainStyle();
// A flat link-like button's style.
QString linkStyle();
// A flat menu button's style: room on the right for its arrow, so the arrow
// never touches the label.
QString menuButtonStyle();
// A flat tool button's style (an arrow or an icon), with the focus ring.
QString toolButtonStyle();
// A text field's style (line or multi-line edit), with the focus ring.
QString fieldStyle();
// A white card with a thin border; `name` is the frame's object name.
QString cardStyle(const QString& name);
// A count in the accent colour on a light tint; `name` is the label's object name.
QString badgeStyle(const QString& name);
// A white outlined tool button that opens a menu, with the focus ring.
QString outlinedMenuStyle();
// A segmented picker: the frame `name` holding checkable buttons, the checked
// one filled with the accent colour, each with the focus ring.
QString segmentStyle(const QString& name);

// A label that shows text the store, the assistant or the user wrote: exactly
// as written (never markup, `&` literal), wrapping long tokens anywhere so it
// never widens its page, selectable with the mouse, read by screen readers as
// its text.
QLabel* storedLabel(const QString& text, QWidget* parent);
// A button label built from stored text: `&` stays a literal ampersand, never
// a keyboard mnemonic.
QString buttonText(const QString& stored);

// The three button kinds of every page.
enum class ButtonKind { Primary, Plain, Link };
// A button of `kind` with the theme's look and focus ring; `name` is its object name.
// Link buttons are exposed to accessibility with the link role.
QPushButton* button(const QString& text, const QString& name, ButtonKind kind, QWidget* parent);
// A page's button of fixed text: as button(), with the text as its
// accessible name and at least `minimumHeight` pixels high.
QPushButton* pageButton(const QString& text, const QString& name, bool primary, int minimumHeight, QWidget* parent);
// A button whose label is stored text that wraps (anywhere, when a token is
// longer than a line) instead of widening the page; its accessible name is the label.
QPushButton* wrappingButton(const QString& text, const QString& name, ButtonKind kind, QWidget* parent);

// Keeps a decorative picture out of the accessibility tree (it shows as an
// invisible object that screen readers skip). Call before the widget is shown.
void hideFromAccessibility(QWidget* widget);

// Empties `layout`. Its widgets leave the widget tree at once (so lookups see
// only what comes next) and are deleted later: the pressed button may be
// among them.
void clearLayout(QLayout* layout);

// A thin horizontal rule.
QWidget* divider(QWidget* parent);

// The label behind storedLabel(): QLabel's own word wrap never breaks a token
// longer than the line, so the text is laid out here with a layout that wraps
// at word boundaries or, failing that, anywhere.
class StoredLabel : public QLabel {
    Q_OBJECT
public:
    explicit StoredLabel(const QString& text, QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The selected part of the text (empty when nothing is selected).
    QString selectedText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool event(QEvent* event) override;

private:
    // Lays the text out for `width` pixels; returns the height it takes.
    int layOut(QTextLayout& layout, int width) const;
    int positionAt(const QPoint& point) const;
    void copy() const;

    int m_anchor = -1;
    int m_cursor = -1;
    // Layouts ask for the same heights many times per pass, and shaping a long
    // text is the slow part of showing it: the last few answers are kept, by
    // text, font and width.
    struct Measure {
        QString text;
        QFont font;
        int width = -1;
        int height = 0;
    };
    mutable Measure m_measures[4];
    mutable int m_nextMeasure = 0;
    mutable Measure m_natural;
};

} // namespace corvantile::widgets
