/*
 * Shows a list of work rows in one of several looks and sizes itself to fit all of them.
 * WorkListView is a QListView with both scrollbars off and a fixed height, recomputed from the
 * delegate's row heights whenever rows arrive, leave or move. WorkRowDelegate both paints the rows
 * and supplies the button and text rectangles, so the view's hit tests use the same geometry that
 * was drawn. Mouse releases, keys and accessibility actions all end in activate() or in the
 * complete and postpone signals. A QAccessible factory installed once exposes each row as a
 * pressable list item that is looked up by its key, not by its row number.
 */
#include "app/screens/WorkListView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QHash>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTextLayout>

#include "app/model/AppModel.h"
#include "app/model/WorkList.h"
#include "app/model/WorkListHistory.h"
#include "app/screens/Icons.h"
#include "app/screens/Theme.h"

namespace corvantile {

namespace {

// Each row's height includes this gap at its bottom; cards and bands are drawn in the row
// rectangle minus the gap, so the list needs no spacing of its own.
constexpr int kGap = 8; // between two work rows
constexpr int kPadX = 14;
constexpr int kPadY = 10;
constexpr int kIcon = 22;
constexpr int kChevron = 14;
constexpr int kSpacing = 12;
constexpr int kLineGap = 3;
// Reminder rows use this inset for the ends of the divider line, the left edge of the texts and
// the right edge of the complete button.
constexpr int kReminderPadX = 18;
constexpr int kReminderPadY = 8;
constexpr int kButtonGap = 8;

// These labels are both the painted button texts and the accessible action names; buttonRect
// measures kComplete, so the hit area always fits the drawn label.
const QString kComplete = QStringLiteral("标记完成");
const QString kPostpone = QStringLiteral("推迟");
const QString kOpen = QStringLiteral("打开");
// Compared against the KindRole of History rows: year rows and "show more" rows are lower and are
// painted as groups rather than cards.
const QString kYearRow = QStringLiteral("year");
const QString kMoreRow = QStringLiteral("more");
const QString kOpenYear = QStringLiteral("展开");
const QString kCloseYear = QStringLiteral("收起");

// A row whose ExpandedRole holds no value reads as collapsed, because an invalid QVariant converts
// to false.
bool expandedRow(const QModelIndex& index)
{
    return index.data(WorkListHistory::ExpandedRole).toBool();
}

// ---- Accessibility ----------------------------------------------------------------------
//
// Item views expose their cells with a "toggle" action that only selects. The
// rows here are buttons: each is a list item named by its title, described by
// its subtitle and status, whose press action presses the row.

class RowAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    // A row interface holds the row's key instead of its index, so it follows the row when rows
    // are inserted or moved above it. Each call looks the key up again, and isValid turns false
    // once the key leaves the model or the view is destroyed (the QPointer turns null).
    RowAccessible(WorkListView* view, QString key)
        : m_view(view)
        , m_key(std::move(key))
    {
    }

    bool isValid() const override { return m_view && row() >= 0; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_view.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    // The name and description come from the model's accessible roles; any other text kind, and
    // any row that has left, yields an empty string.
    QString text(QAccessible::Text t) const override
    {
        const QModelIndex index = this->index();
        if (!index.isValid())
            return {};
        if (t == QAccessible::Name)
            return index.data(Qt::AccessibleTextRole).toString();
        if (t == QAccessible::Description)
            return index.data(Qt::AccessibleDescriptionRole).toString();
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}

    // visualRect is in viewport coordinates, and accessibility expects screen coordinates, so the
    // top-left corner is mapped to global.
    QRect rect() const override
    {
        const QModelIndex index = this->index();
        if (!index.isValid())
            return {};
        const QRect local = m_view->visualRect(index);
        return QRect(m_view->viewport()->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    // A row counts as focused only while the view itself has focus and this is its current row. A
    // row scrolled or clipped out of the view's visible region is reported as both invisible and
    // offscreen. Only year rows report an expanded or collapsed state.
    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.focusable = true;
        state.selectable = true;
        const QModelIndex index = this->index();
        if (m_view && index.isValid()) {
            state.focused = m_view->hasFocus() && m_view->currentIndex() == index;
            state.selected = m_view->selectionModel() && m_view->selectionModel()->isSelected(index);
            const QRect visible = m_view->visibleRegion().boundingRect();
            state.invisible = !m_view->isVisible() || !visible.intersects(m_view->visualRect(index));
            state.offscreen = state.invisible;
            if (index.data(WorkListModel::KindRole).toString() == kYearRow) {
                state.expandable = true;
                state.expanded = expandedRow(index);
                state.collapsed = !state.expanded;
            }
        }
        return state;
    }
    // Only the action interface is offered; every other interface type is null.
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    // Reminder rows offer three actions (press, complete, postpone); rows in the other looks offer
    // only press.
    QStringList actionNames() const override
    {
        if (m_view && m_view->look() == WorkListView::Look::Reminders)
            return { pressAction(), kComplete, kPostpone };
        return { pressAction() };
    }
    // Complete and postpone describe themselves by their own labels. Press is described as opening
    // in Reminders, and as the close or open label on a year row, depending on its current state.
    // Anything else falls back to Qt's default description.
    QString localizedActionDescription(const QString& name) const override
    {
        if (name == kComplete || name == kPostpone)
            return name;
        if (name == pressAction() && m_view && m_view->look() == WorkListView::Look::Reminders)
            return kOpen;
        const QModelIndex index = this->index();
        if (name == pressAction() && index.isValid() && index.data(WorkListModel::KindRole).toString() == kYearRow)
            return expandedRow(index) ? kCloseYear : kOpenYear;
        return QAccessibleActionInterface::localizedActionDescription(name);
    }
    // Checks validity again because the row may have left since the client fetched this interface.
    // Press goes through activate, as a click would; postpone anchors its popup at the bottom-left
    // of the postpone button in screen coordinates, the same point the mouse path uses.
    void doAction(const QString& name) override
    {
        if (!isValid())
            return;
        const QModelIndex at = index();
        const QString id = at.data(WorkListModel::IdRole).toString();
        if (name == pressAction())
            m_view->activate(at);
        else if (name == kComplete)
            emit m_view->completeRequested(id);
        else if (name == kPostpone)
            emit m_view->postponeRequested(id, m_view->viewport()->mapToGlobal(m_view->postponeRect(at).bottomLeft()));
    }
    QStringList keyBindingsForAction(const QString&) const override
    {
        return { QStringLiteral("Enter"), QStringLiteral("Space") };
    }

    const QString& key() const { return m_key; }

private:
    // Returns -1 when the view is gone or its model no longer holds the key.
    int row() const { return m_view ? m_view->listModel()->row(m_key) : -1; }
    QModelIndex index() const
    {
        const int r = row();
        return r < 0 ? QModelIndex() : m_view->listModel()->index(r);
    }

    QPointer<WorkListView> m_view;
    QString m_key;
};

// The list keeps one registered row interface per row key in m_rows, so repeated child() calls for
// the same row return the same interface until the row leaves the list.
class ListAccessible : public QAccessibleWidget {
public:
    explicit ListAccessible(WorkListView* view)
        : QAccessibleWidget(view, QAccessible::List)
    {
        // A row that left the list takes its interface with it.
        QObject::connect(view->listModel(), &QAbstractItemModel::rowsAboutToBeRemoved, view,
            [view](const QModelIndex&, int first, int last) {
                // The list's interface is fetched again instead of being captured, because the
                // connection lives as long as the view. The dynamic_cast returns null if the
                // view's interface came from somewhere other than this factory.
                auto* self = dynamic_cast<ListAccessible*>(QAccessible::queryAccessibleInterface(view));
                if (!self)
                    return;
                // rowsAboutToBeRemoved fires while the rows are still present, so their keys can
                // still be read here.
                for (int row = first; row <= last; ++row)
                    self->forget(view->listModel()->item(row).key());
            });
    }
    // Every row interface this list registered is deleted along with it.
    ~ListAccessible() override
    {
        for (const QAccessible::Id id : std::as_const(m_rows))
            QAccessible::deleteAccessibleInterface(id);
    }

    WorkListView* view() const { return static_cast<WorkListView*>(widget()); }

    int childCount() const override { return view()->listModel()->rowCount(); }
    // Indexes outside 0..rowCount-1 give null. A cached id is reused only while QAccessible still
    // holds its interface; otherwise a new one is registered under the key, replacing the stale
    // id.
    QAccessibleInterface* child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        const QString key = view()->listModel()->item(index).key();
        if (const auto it = m_rows.constFind(key); it != m_rows.cend()) {
            if (QAccessibleInterface* known = QAccessible::accessibleInterface(*it))
                return known;
        }
        auto* row = new RowAccessible(view(), key);
        m_rows.insert(key, QAccessible::registerAccessibleInterface(row));
        return row;
    }
    // Anything that is not a RowAccessible, or whose key is gone, gives -1.
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        const auto* row = dynamic_cast<const RowAccessible*>(child);
        return row ? view()->listModel()->row(row->key()) : -1;
    }
    // x and y are screen coordinates, so they are mapped into the viewport before the hit test.
    QAccessibleInterface* childAt(int x, int y) const override
    {
        const QPoint local = view()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = view()->indexAt(local);
        return index.isValid() ? child(index.row()) : nullptr;
    }
    QAccessibleInterface* focusChild() const override
    {
        if (view()->hasFocus() && view()->currentIndex().isValid())
            return child(view()->currentIndex().row());
        return nullptr;
    }

    // Deletes the key's registered interface and drops the entry; a key that was never handed out
    // is ignored.
    void forget(const QString& key)
    {
        if (const auto it = m_rows.find(key); it != m_rows.end()) {
            QAccessible::deleteAccessibleInterface(*it);
            m_rows.erase(it);
        }
    }

private:
    // Mutable because the const child() fills this cache lazily.
    mutable QHash<QString, QAccessible::Id> m_rows;
};

// Matched by the fully qualified class name, so only WorkListView gets this interface; returning
// null lets other factories and Qt's defaults handle every other class.
QAccessibleInterface* listFactory(const QString& className, QObject* object)
{
    if (className == QLatin1String("corvantile::WorkListView") && object && object->isWidgetType())
        return new ListAccessible(static_cast<WorkListView*>(object));
    return nullptr;
}

} // namespace

// ---- View ----------------------------------------------------------------------------------

WorkListView::WorkListView(Look look, WorkListModel* model, QWidget* parent)
    : QListView(parent)
    , m_look(look)
    , m_model(model)
{
    // The function-local static installs the factory once per process, however many views are
    // built.
    static const bool installed = [] {
        QAccessible::installFactory(listFactory);
        return true;
    }();
    Q_UNUSED(installed);
    setModel(model);
    // The view owns the delegate, and every static_cast to WorkRowDelegate below relies on this
    // being its item delegate.
    setItemDelegate(new WorkRowDelegate(look, this));
    // Year rows are lower than record rows; the history's rows are few.
    setUniformItemSizes(look != Look::History);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With scrollbars off and the height pinned by followRows, the list shows every row at once
    // and never scrolls on its own.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    // Width follows the layout, and the height hint is the sum of the row heights.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setAttribute(Qt::WA_Hover);
    if (look == Look::Reminders) {
        setStyleSheet(QStringLiteral("QListView { background: white; border: 1px solid %1; border-radius: 12px; }")
                          .arg(theme::divider().name()));
    } else {
        setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
    }
    // Each of these signals can change how many rows there are, or their order and kinds, so the
    // fixed height is recomputed.
    connect(model, &QAbstractItemModel::rowsInserted, this, &WorkListView::followRows);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &WorkListView::followRows);
    connect(model, &QAbstractItemModel::modelReset, this, &WorkListView::followRows);
    connect(model, &QAbstractItemModel::layoutChanged, this, &WorkListView::followRows);
    if (look == Look::History) {
        // A year row and a record row differ in height: one turning into the
        // other (a reused key never does, but a changed kind would) relayouts.
        connect(model, &QAbstractItemModel::dataChanged, this, [this] { followRows(); viewport()->update(); });
    }
    followRows();
}

// Height of an ordinary record row for the view's font; in non-History looks every row has this
// height.
int WorkListView::rowHeight() const
{
    return static_cast<WorkRowDelegate*>(itemDelegate())->rowHeight(font());
}

// Outside History the rows are uniform: for example, 4 rows of 69 px give 276. In History each row
// is measured by its kind, because year and "show more" rows are lower than record rows.
int WorkListView::rowsHeight() const
{
    if (m_look != Look::History)
        return m_model->rowCount() * rowHeight();
    const auto* delegate = static_cast<WorkRowDelegate*>(itemDelegate());
    int height = 0;
    for (const WorkItem& item : m_model->items())
        height += delegate->rowHeight(font(), item.kind);
    return height;
}

// Twice the frame width covers the top and bottom borders (the Reminders stylesheet draws a 1 px
// border). setFixedHeight pins both the minimum and the maximum height.
void WorkListView::followRows()
{
    const int frame = 2 * frameWidth();
    setFixedHeight(rowsHeight() + frame);
    updateGeometry();
}

// The width of 200 is nominal, because the horizontal size policy is Ignored.
QSize WorkListView::sizeHint() const
{
    return QSize(200, rowsHeight() + 2 * frameWidth());
}

QSize WorkListView::minimumSizeHint() const
{
    return QSize(0, sizeHint().height());
}

// These rectangles come from the same delegate functions that paint the row, in viewport
// coordinates, so hit tests line up with what is drawn.
QRect WorkListView::buttonRect(const QModelIndex& index) const
{
    return static_cast<WorkRowDelegate*>(itemDelegate())->buttonRect(visualRect(index), font());
}

QRect WorkListView::postponeRect(const QModelIndex& index) const
{
    return static_cast<WorkRowDelegate*>(itemDelegate())
        ->reminderLayout(visualRect(index), font(), index.data(WorkListModel::StatusRole).toString())
        .postpone;
}

QRect WorkListView::statusRect(const QModelIndex& index) const
{
    return static_cast<WorkRowDelegate*>(itemDelegate())
        ->reminderLayout(visualRect(index), font(), index.data(WorkListModel::StatusRole).toString())
        .status;
}

QRect WorkListView::textRect(const QModelIndex& index) const
{
    return static_cast<WorkRowDelegate*>(itemDelegate())
        ->reminderLayout(visualRect(index), font(), index.data(WorkListModel::StatusRole).toString())
        .text;
}

// An invalid index does nothing. Otherwise the row becomes current first, so focus and selection
// sit on it when listeners receive its kind and id.
void WorkListView::activate(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    setCurrentIndex(index);
    emit rowActivated(index.data(WorkListModel::KindRole).toString(), index.data(WorkListModel::IdRole).toString());
}

// Selects the row with this key as the only selection; returns false and leaves the selection
// unchanged when no row has the key.
bool WorkListView::mark(const QString& key)
{
    const int row = m_model->row(key);
    if (row < 0)
        return false;
    const QModelIndex index = m_model->index(row);
    setCurrentIndex(index);
    selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
    return true;
}

// History year rows take Left and Right the way tree nodes do. The test compares the expanded
// state with "key is Left": an open row with Left (true == true) or a closed row with Right (false
// == false) is activated. The other two cases do nothing but are still accepted, so QListView
// never moves the current row sideways.
void WorkListView::keyPressEvent(QKeyEvent* event)
{
    if (m_look == Look::History && event->modifiers() == Qt::NoModifier
        && (event->key() == Qt::Key_Right || event->key() == Qt::Key_Left)) {
        const QModelIndex index = currentIndex();
        if (index.isValid() && index.data(WorkListModel::KindRole).toString() == kYearRow) {
            // As in a tree: Right opens a closed year, Left closes an open one.
            if (expandedRow(index) == (event->key() == Qt::Key_Left))
                activate(index);
            event->accept();
            return;
        }
    }
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        // Plain or keypad Return, Enter and Space activate the current row; with other modifiers
        // the key goes on to QListView.
        if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
            activate(currentIndex());
            event->accept();
            return;
        }
        break;
    default:
        break;
    }
    QListView::keyPressEvent(event);
}

// Held as a persistent index, so the pressed row stays valid while rows change between press and
// release.
void WorkListView::mousePressEvent(QMouseEvent* event)
{
    m_pressed = indexAt(event->position().toPoint());
    QListView::mousePressEvent(event);
}

// Only a left-button release over the same row that was pressed counts, so dragging off a row
// cancels it. In Reminders, the complete button is tested before the postpone button; a release
// elsewhere on the row activates it.
void WorkListView::mouseReleaseEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    const bool same = event->button() == Qt::LeftButton && index.isValid() && index == m_pressed;
    m_pressed = QPersistentModelIndex();
    QListView::mouseReleaseEvent(event);
    if (!same)
        return;
    if (m_look == Look::Reminders) {
        const QPoint at = event->position().toPoint();
        const QString id = index.data(WorkListModel::IdRole).toString();
        if (buttonRect(index).contains(at)) {
            setCurrentIndex(index);
            emit completeRequested(id);
            return;
        }
        if (const QRect postpone = postponeRect(index); postpone.contains(at)) {
            setCurrentIndex(index);
            emit postponeRequested(id, viewport()->mapToGlobal(postpone.bottomLeft()));
            return;
        }
    }
    activate(index);
}

// Only Reminders rows ask for a menu; the other looks keep QListView's behaviour. With no row
// under the pointer, or no current row, the event is left unaccepted.
void WorkListView::contextMenuEvent(QContextMenuEvent* event)
{
    if (m_look != Look::Reminders) {
        QListView::contextMenuEvent(event);
        return;
    }
    // From the keyboard the menu opens at the current row.
    const QModelIndex index
        = event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()) : currentIndex();
    if (!index.isValid())
        return;
    setCurrentIndex(index);
    const QPoint at = event->reason() == QContextMenuEvent::Mouse
        ? event->globalPos()
        : viewport()->mapToGlobal(visualRect(index).bottomLeft());
    emit menuRequested(index.data(WorkListModel::IdRole).toString(), at);
    event->accept();
}

void WorkListView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The second press of a double click is an ordinary press; it never
    // counts twice (a sheet opens on the first).
    mousePressEvent(event);
}

// Gives keyboard focus a current row (the first one) without selecting it, so Enter and the focus
// ring have a target.
void WorkListView::focusInEvent(QFocusEvent* event)
{
    if (!currentIndex().isValid() && m_model->rowCount() > 0)
        selectionModel()->setCurrentIndex(m_model->index(0), QItemSelectionModel::NoUpdate);
    QListView::focusInEvent(event);
}

// ---- Delegate ------------------------------------------------------------------------------

WorkRowDelegate::WorkRowDelegate(WorkListView::Look look, QObject* parent)
    : QStyledItemDelegate(parent)
    , m_look(look)
{
}

// Titles are bold everywhere except in Reminders.
QFont WorkRowDelegate::titleFont(const QFont& base, WorkListView::Look look)
{
    QFont font = base;
    if (look != WorkListView::Look::Reminders)
        font.setBold(true);
    return font;
}

// Subtitles and status texts use 92% of the base point size.
QFont WorkRowDelegate::smallFont(const QFont& base)
{
    QFont font = base;
    font.setPointSizeF(font.pointSizeF() * 0.92);
    return font;
}

// The text block is one title line, a gap, and one small line. For example, title 20 + gap 3 +
// small 18 = 41: a card row is then 41 + 2·10 + 8 = 69. A reminder row takes the larger of 41 and
// the button height (font height + 12), adds 2·8 padding, and adds 1 px for the divider drawn at
// its top.
int WorkRowDelegate::rowHeight(const QFont& font) const
{
    const int title = QFontMetrics(titleFont(font, m_look)).lineSpacing();
    const int small = QFontMetrics(smallFont(font)).lineSpacing();
    const int text = title + kLineGap + small;
    if (m_look == WorkListView::Look::Reminders) {
        const int button = QFontMetrics(font).height() + 12;
        return std::max(text, button) + 2 * kReminderPadY + 1;
    }
    return text + 2 * kPadY + kGap;
}

// Year and "show more" rows hold one title line, but are never shorter than the icon. For example,
// with a title of 20: max(20, 22) + 20 + 8 = 50.
int WorkRowDelegate::rowHeight(const QFont& font, const QString& kind) const
{
    if (m_look == WorkListView::Look::History && (kind == kYearRow || kind == kMoreRow)) {
        const int title = QFontMetrics(titleFont(font, m_look)).lineSpacing();
        return std::max(title, kIcon) + 2 * kPadY + kGap;
    }
    return rowHeight(font);
}

QSize WorkRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // As narrow as possible: the list stretches every row to its own width.
    return QSize(1, rowHeight(option.font, index.data(WorkListModel::KindRole).toString()));
}

// The button is the label's width plus 14 px on each side, and the font height plus 12, centered
// vertically. Its right edge lies kReminderPadX inside the row: for a row whose right() is 599 and
// a width of 100, left = 599 − 18 − 100 + 1 = 482, so right() = 581.
QRect WorkRowDelegate::buttonRect(const QRect& row, const QFont& font) const
{
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(kComplete) + 28;
    const int height = metrics.height() + 12;
    return QRect(row.right() - kReminderPadX - width + 1, row.top() + (row.height() - height) / 2, width, height);
}

// Laid out from the right: complete, a gap, postpone, spacing, the status, spacing, then the
// texts. An empty status takes no width, and the texts then end kSpacing before postpone. The text
// width never drops below 10 px, even when a narrow row makes it overlap the buttons.
WorkRowDelegate::ReminderLayout WorkRowDelegate::reminderLayout(
    const QRect& row, const QFont& font, const QString& status) const
{
    ReminderLayout layout;
    layout.complete = buttonRect(row, font);
    const int postponeWidth = QFontMetrics(font).horizontalAdvance(kPostpone) + 28;
    layout.postpone = QRect(layout.complete.left() - kButtonGap - postponeWidth, layout.complete.top(), postponeWidth,
        layout.complete.height());
    // The due state is what the row is for: it keeps its whole width (plus a
    // pixel for rounding), and the texts take what is left.
    const int statusWidth
        = status.isEmpty() ? 0 : QFontMetrics(smallFont(font)).horizontalAdvance(status) + 2;
    const int statusRight = layout.postpone.left() - kSpacing;
    layout.status = QRect(statusRight - statusWidth, row.top(), statusWidth, row.height());
    const int textLeft = row.left() + kReminderPadX;
    const int textRight = (statusWidth > 0 ? layout.status.left() : layout.postpone.left()) - kSpacing;
    layout.text = QRect(textLeft, row.top() + kReminderPadY, std::max(10, textRight - textLeft),
        row.height() - 2 * kReminderPadY);
    return layout;
}

// CRLF is replaced first, so it becomes one break instead of two. At most `lines` lines are laid
// out. If text remains, the last line is replaced by all the rest, with breaks turned into spaces,
// elided to the width. With a null painter nothing is drawn and only the shown texts are returned.
QStringList WorkRowDelegate::drawLines(QPainter* painter, const QPointF& topLeft, qreal width, const QString& text,
    const QFont& font, int lines)
{
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    shown.replace(QLatin1Char('\r'), QChar::LineSeparator);
    QTextLayout layout(shown, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<QTextLine> made;
    qreal y = 0;
    while (made.size() < lines) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        made.append(line);
    }
    // One more createLine probes whether any text is left beyond the lines kept.
    const bool more = layout.createLine().isValid();
    layout.endLayout();

    QStringList texts;
    const QFontMetricsF metrics(font);
    for (qsizetype i = 0; i < made.size(); ++i) {
        const QTextLine& line = made[i];
        const bool last = i == made.size() - 1;
        if (last && more) {
            QString rest = shown.mid(line.textStart());
            rest.replace(QChar::LineSeparator, QLatin1Char(' '));
            const QString elided = metrics.elidedText(rest, Qt::ElideRight, width);
            texts << elided;
            if (painter) {
                painter->setFont(font);
                painter->drawText(QPointF(topLeft.x(), topLeft.y() + line.y() + line.ascent()), elided);
            }
        } else {
            texts << shown.mid(line.textStart(), line.textLength());
            if (painter)
                line.draw(painter, topLeft);
        }
    }
    return texts;
}

// Takes a snapshot of everything a paint needs. Focus is shown only when the option carries
// HasFocus and the view really has focus, so an inactive window draws no ring.
WorkRowDelegate::Row WorkRowDelegate::rowOf(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    Row row;
    row.view = qobject_cast<const WorkListView*>(option.widget);
    row.focused = (option.state & QStyle::State_HasFocus) && row.view && row.view->hasFocus();
    row.hovered = option.state & QStyle::State_MouseOver;
    row.selected = option.state & QStyle::State_Selected;
    row.kind = index.data(WorkListModel::KindRole).toString();
    row.title = index.data(WorkListModel::TitleRole).toString();
    row.subtitle = index.data(WorkListModel::SubtitleRole).toString();
    row.status = index.data(WorkListModel::StatusRole).toString();
    row.warning = index.data(WorkListModel::WarningRole).toBool();
    row.expanded = expandedRow(index);
    row.first = index.row() == 0;
    row.rect = option.rect;
    row.base = option.font;
    row.titleFont = titleFont(row.base, m_look);
    row.small = smallFont(row.base);
    row.text = option.palette.color(QPalette::Text);
    row.accent = brand();
    return row;
}

// History groups, other cards and reminders each get their own painter; only the first two draw
// pixmaps, so only they prepare them. save and restore keep pen, brush and font changes inside
// this row.
void WorkRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const Row row = rowOf(option, index);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (m_look == WorkListView::Look::History && (row.kind == kYearRow || row.kind == kMoreRow)) {
        preparePixmaps(painter, row.accent);
        paintGroup(painter, row);
    } else if (m_look != WorkListView::Look::Reminders) {
        preparePixmaps(painter, row.accent);
        paintCard(painter, row);
    } else {
        paintReminder(painter, row);
    }
    painter->restore();
}

// The icon pixmaps are rebuilt only when the device pixel ratio differs from the last build. They
// are rendered at ratio times their logical size and tagged with the ratio, so they draw at 20 and
// 14 logical pixels.
void WorkRowDelegate::preparePixmaps(QPainter* painter, const QColor& accent) const
{
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    if (m_ratio == ratio) {
        return;
    }
    m_ratio = ratio;
    m_ticket = icons::symbolPixmap(icons::Symbol::checklist, accent, qRound(20 * ratio));
    m_ticket.setDevicePixelRatio(ratio);
    m_note = icons::symbolPixmap(icons::Symbol::bubble, accent, qRound(20 * ratio));
    m_note.setDevicePixelRatio(ratio);
    m_chevron = icons::symbolPixmap(icons::Symbol::chevron, theme::secondaryText(), qRound(14 * ratio));
    m_chevron.setDevicePixelRatio(ratio);
    // The down arrow is the chevron turned 90 degrees clockwise, with its ratio set again on the
    // result.
    m_chevronDown = m_chevron.transformed(QTransform().rotate(90));
    m_chevronDown.setDevicePixelRatio(ratio);
}

// The band leaves out the bottom gap, and the half-pixel inset keeps 1 px lines sharp. A year's
// title follows its arrow after half the spacing; a "show more" title has no arrow and starts
// kIcon + kSpacing in. The subtitle is drawn only if room is left after the elided title.
void WorkRowDelegate::paintGroup(QPainter* painter, const Row& row) const
{
    // A year: its name and counts, the arrow turned down while it is open.
    // "Show more": a link-like line under the year's last record.
    const QRectF band = QRectF(row.rect.adjusted(0, 0, 0, -kGap)).adjusted(0.5, 0.5, -0.5, -0.5);
    if (row.hovered || row.selected || row.focused) {
        painter->setPen(row.focused ? QPen(row.accent, 2) : QPen(row.accent, 1));
        painter->setBrush(QColor::fromRgbF(row.accent.redF(), row.accent.greenF(), row.accent.blueF(), 0.06f));
        painter->drawRoundedRect(band.adjusted(1, 1, -1, -1), 8, 8);
    }
    const QRect inner = row.rect.adjusted(kPadX, kPadY, -kPadX, -kPadY - kGap);
    const QFontMetrics titleMetrics(row.titleFont);
    int x = inner.left();
    if (row.kind == kYearRow) {
        const QPixmap& arrow = row.expanded ? m_chevronDown : m_chevron;
        painter->drawPixmap(QPointF(x + (kIcon - kChevron) / 2.0, inner.center().y() - kChevron / 2.0), arrow);
        x += kIcon + kSpacing / 2;
    } else {
        x += kIcon + kSpacing;
    }
    const int room = std::max(10, inner.right() - x);
    const QString shownTitle = titleMetrics.elidedText(row.title, Qt::ElideRight, room);
    painter->setFont(row.titleFont);
    painter->setPen(row.kind == kMoreRow ? row.accent : row.text);
    painter->drawText(QRect(x, inner.top(), room, inner.height()), Qt::AlignVCenter | Qt::AlignLeft, shownTitle);
    x += titleMetrics.horizontalAdvance(shownTitle) + kSpacing;
    if (x < inner.right() && !row.subtitle.isEmpty()) {
        painter->setFont(row.small);
        painter->setPen(theme::secondaryText());
        const int left = inner.right() - x;
        painter->drawText(QRect(x, inner.top(), left, inner.height()), Qt::AlignVCenter | Qt::AlignLeft,
            QFontMetrics(row.small).elidedText(row.subtitle, Qt::ElideRight, left));
    }
}

// Selected cards get a light accent fill, and hovered or selected cards an accent border; the
// focus ring is a second, thicker outline 1 px inside. Kind "ticket" gets the checklist icon and
// every other kind the bubble. The status text is capped at a third of the inner width and
// right-aligned left of the chevron; title and subtitle take what remains, at least 10 px.
void WorkRowDelegate::paintCard(QPainter* painter, const Row& row) const
{
    const QRectF card = QRectF(row.rect.adjusted(0, 0, 0, -kGap)).adjusted(0.5, 0.5, -0.5, -0.5);
    const QColor fill = row.selected
        ? QColor::fromRgbF(row.accent.redF(), row.accent.greenF(), row.accent.blueF(), 0.08f)
        : QColor(Qt::white);
    painter->setPen(QPen(row.hovered || row.selected ? row.accent : theme::divider(), 1));
    painter->setBrush(fill);
    painter->drawRoundedRect(card, 10, 10);
    if (row.focused) {
        painter->setPen(QPen(row.accent, 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(card.adjusted(1, 1, -1, -1), 9, 9);
    }

    const QRect inner = row.rect.adjusted(kPadX, kPadY, -kPadX, -kPadY - kGap);
    const QPixmap& icon = row.kind == QLatin1String("ticket") ? m_ticket : m_note;
    painter->drawPixmap(QPointF(inner.left() + 1, inner.top() + 1), icon);
    const int chevronX = inner.right() - kChevron + 1;
    painter->drawPixmap(QPointF(chevronX, inner.center().y() - kChevron / 2.0), m_chevron);

    const QFontMetrics smallMetrics(row.small);
    const int statusWidth = std::min(smallMetrics.horizontalAdvance(row.status), inner.width() / 3);
    const int statusX = chevronX - kSpacing - statusWidth;
    painter->setFont(row.small);
    painter->setPen(theme::secondaryText().darker(130));
    painter->drawText(QRect(statusX, inner.top(), statusWidth, inner.height()), Qt::AlignVCenter | Qt::AlignRight,
        smallMetrics.elidedText(row.status, Qt::ElideRight, statusWidth));

    const int textX = inner.left() + kIcon + kSpacing;
    paintText(painter, row, QPointF(textX, inner.top()), std::max(10, statusX - kSpacing - textX), row.text);
}

// Every row but the first draws a divider at its top, inside the 1 px that rowHeight added. A
// warning row colours both its status and its title with the error colour. The texts and buttons
// come from reminderLayout, the same layout used for hit tests.
void WorkRowDelegate::paintReminder(QPainter* painter, const Row& row) const
{
    if (!row.first) {
        painter->setPen(QPen(theme::divider(), 1));
        painter->drawLine(QPointF(row.rect.left() + kReminderPadX, row.rect.top() + 0.5),
            QPointF(row.rect.right() - kReminderPadX, row.rect.top() + 0.5));
    }
    const ReminderLayout layout = reminderLayout(row.rect, row.base, row.status);
    if (!row.status.isEmpty()) {
        painter->setFont(row.small);
        painter->setPen(row.warning ? theme::error() : row.accent);
        painter->drawText(layout.status, Qt::AlignVCenter | Qt::AlignRight, row.status);
    }
    if (row.hovered || row.selected || row.focused) {
        // The row opens its record: it is marked as a whole, the focus ring on it.
        painter->setPen(row.focused ? QPen(row.accent, 2) : Qt::NoPen);
        painter->setBrush(QColor::fromRgbF(row.accent.redF(), row.accent.greenF(), row.accent.blueF(), 0.05f));
        painter->drawRoundedRect(QRectF(row.rect).adjusted(3, 3, -3, -3), 8, 8);
    }
    paintText(painter, row, layout.text.topLeft(), layout.text.width(), row.warning ? theme::error() : row.text);
    paintButton(painter, row, layout.postpone, kPostpone);
    paintButton(painter, row, layout.complete, kComplete);
}

// The subtitle line starts one title line spacing plus kLineGap below the title, the same sum
// rowHeight uses, so the two lines fill the height reserved for them.
void WorkRowDelegate::paintText(
    QPainter* painter, const Row& row, const QPointF& topLeft, qreal width, const QColor& titleColour) const
{
    painter->setPen(titleColour);
    drawLines(painter, topLeft, width, row.title, row.titleFont, 1);
    const qreal titleHeight = QFontMetricsF(row.titleFont).lineSpacing();
    painter->setPen(theme::secondaryText());
    drawLines(painter, QPointF(topLeft.x(), topLeft.y() + titleHeight + kLineGap), width, row.subtitle, row.small, 1);
}

// The border turns to the accent colour only while the pointer is over this button's rectangle,
// read from the global cursor position at paint time.
void WorkRowDelegate::paintButton(QPainter* painter, const Row& row, const QRect& button, const QString& label) const
{
    // The buttons look like the pages' plain buttons.
    const bool pointed
        = row.hovered && row.view && button.contains(row.view->viewport()->mapFromGlobal(QCursor::pos()));
    painter->setPen(QPen(pointed ? row.accent : theme::divider(), 1));
    painter->setBrush(Qt::white);
    painter->drawRoundedRect(QRectF(button).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    painter->setFont(row.base);
    painter->setPen(row.accent);
    painter->drawText(button, Qt::AlignCenter, label);
}

} // namespace corvantile
