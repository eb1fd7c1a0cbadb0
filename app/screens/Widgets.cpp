/*
 * Builds the shared labels, buttons, dividers and style sheets of the pages, every colour taken
 * from theme. Link buttons and widgets marked decorative get their own accessibility roles from a
 * factory installed once, on first need. StoredLabel paints its plain text itself with a
 * QTextLayout that may break inside words, and keeps its selection as two character positions,
 * m_anchor and m_cursor, both -1 when nothing is selected; mouse, keys and the context menu set
 * them, painting and copying read them. Its heights and natural width are cached by text, font and
 * width, so repeated layout passes skip laying the text out again.
 */
#include "app/screens/Widgets.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLine>
#include <QVBoxLayout>

#include "app/screens/Theme.h"

namespace corvantile::widgets {

namespace {

// Labels of the StoredLabel context menu entries.
const QString kCopy = QStringLiteral("复制");
const QString kSelectAll = QStringLiteral("全选");

// A flat button that reads as a link: screen readers announce it as one.
class LinkButton : public QPushButton {
public:
    using QPushButton::QPushButton;
};

// Reports a LinkButton as a link with one press action.
class LinkAccessible : public QAccessibleWidget {
public:
    explicit LinkAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::Link)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name) {
            const QString name = widget()->accessibleName();
            // Without an explicit accessible name the button text is read with every '&' removed,
            // so a mnemonic marker is not spoken: "&Open" becomes "Open".
            return name.isEmpty() ? static_cast<QPushButton*>(widget())->text().remove(QLatin1Char('&')) : name;
        }
        return QAccessibleWidget::text(kind);
    }
    QStringList actionNames() const override { return { QAccessibleActionInterface::pressAction() }; }
    void doAction(const QString& action) override
    {
        // A reader's press does nothing on a disabled button, just as a mouse click would not.
        if (action == QAccessibleActionInterface::pressAction() && widget()->isEnabled()) {
            static_cast<QPushButton*>(widget())->click();
        }
    }
};

// A picture that only decorates: no name, no role a reader announces.
class DecorationAccessible : public QAccessibleWidget {
public:
    explicit DecorationAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::Graphic)
    {
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        // Marked invisible, with an empty text for every kind, so readers pass over it.
        state.invisible = true;
        return state;
    }
    QString text(QAccessible::Text) const override { return QString(); }
};

// Dynamic property that hideFromAccessibility sets and ownFactory reads.
constexpr const char* kDecorative = "corvantileDecorative";

QAccessibleInterface* ownFactory(const QString&, QObject* object)
{
    // dynamic_cast, since LinkButton has no Q_OBJECT and qobject_cast could not tell it from a
    // plain QPushButton.
    if (auto* link = dynamic_cast<LinkButton*>(object)) {
        return new LinkAccessible(link);
    }
    if (auto* widget = qobject_cast<QWidget*>(object); widget && widget->property(kDecorative).toBool()) {
        return new DecorationAccessible(widget);
    }
    // nullptr leaves the object to Qt's own interfaces.
    return nullptr;
}

void useOwnRoles()
{
    // A static local runs the installation once per process, however many link buttons or
    // decorations are made.
    static const bool installed = [] {
        QAccessible::installFactory(ownFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

QString styleOf(ButtonKind kind)
{
    switch (kind) {
    case ButtonKind::Primary:
        return primaryStyle();
    case ButtonKind::Plain:
        return plainStyle();
    case ButtonKind::Link:
        return linkStyle();
    }
    // Reached only for a value outside the listed kinds: no style.
    return QString();
}

QPushButton* make(const QString& text, const QString& name, ButtonKind kind, QWidget* parent)
{
    QPushButton* result = nullptr;
    if (kind == ButtonKind::Link) {
        // The factory is installed before the first LinkButton exists, so its interface is made as
        // a link.
        useOwnRoles();
        result = new LinkButton(text, parent);
        result->setFlat(true);
    } else {
        result = new QPushButton(text, parent);
    }
    result->setObjectName(name);
    // The style is set on the button alone, so it does not reach other widgets.
    result->setStyleSheet(styleOf(kind));
    result->setCursor(Qt::PointingHandCursor);
    // Enter never presses a button that merely holds the focus in a dialog.
    result->setAutoDefault(false);
    return result;
}

// A push button whose face is a stored label laid out by its own layout.
class WrappingButton : public QPushButton {
public:
    using QPushButton::QPushButton;
    // With a layout, the size comes from the label face inside it, so the button grows with the
    // wrapped text.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QPushButton::sizeHint(); }
    QSize minimumSizeHint() const override
    {
        return layout() ? layout()->minimumSize() : QPushButton::minimumSizeHint();
    }
};

} // namespace

QLabel* title(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("pageTitle"));
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    // 1.9 times the current size: 13 pt becomes 24.7 pt.
    font.setPointSizeF(font.pointSizeF() * 1.9);
    font.setBold(true);
    label->setFont(font);
    label->setWordWrap(true);
    return label;
}

void makeSecondary(QLabel* label)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, theme::secondaryText());
    label->setPalette(palette);
    QFont font = label->font();
    // 92 % of the current size, taken from whatever size the label has, so each call shrinks it
    // again.
    font.setPointSizeF(font.pointSizeF() * 0.92);
    label->setFont(font);
}

QLabel* secondary(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    makeSecondary(label);
    label->setWordWrap(true);
    return label;
}

QLabel* storedLabel(const QString& text, QWidget* parent)
{
    return new StoredLabel(text, parent);
}

QString buttonText(const QString& stored)
{
    QString text = stored;
    // Doubles every '&' so a stored text is shown as written instead of making a mnemonic: "R&D"
    // becomes "R&&D".
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QPushButton* button(const QString& text, const QString& name, ButtonKind kind, QWidget* parent)
{
    return make(text, name, kind, parent);
}

QPushButton* pageButton(const QString& text, const QString& name, bool primary, int minimumHeight, QWidget* parent)
{
    auto* b = button(text, name, primary ? ButtonKind::Primary : ButtonKind::Plain, parent);
    // The text is the accessible name.
    b->setAccessibleName(text);
    b->setMinimumHeight(minimumHeight);
    return b;
}

void clearLayout(QLayout* layout)
{
    // Each widget is hidden and unparented at once so it leaves the screen now, and deleted later
    // since it may still be handling the event that cleared the layout; each layout item is
    // deleted right away.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
}

QPushButton* wrappingButton(const QString& text, const QString& name, ButtonKind kind, QWidget* parent)
{
    // The button text stays empty; the StoredLabel face below shows the words and wraps them.
    auto* result = new WrappingButton(parent);
    result->setObjectName(name);
    result->setStyleSheet(styleOf(kind));
    result->setCursor(Qt::PointingHandCursor);
    result->setAutoDefault(false);
    // The accessible name carries the text, since the button itself has none.
    result->setAccessibleName(text);
    auto* layout = new QVBoxLayout(result);
    // These margins stand in for the padding a button text would get.
    layout->setContentsMargins(16, 8, 16, 8);
    auto* face = new StoredLabel(text, result);
    face->setObjectName(name + QStringLiteral("Label"));
    // The face is part of the button: presses and focus go to the button, and
    // the tree shows the button alone, named by its label.
    face->setAttribute(Qt::WA_TransparentForMouseEvents);
    face->setFocusPolicy(Qt::NoFocus);
    face->setContextMenuPolicy(Qt::NoContextMenu);
    QPalette palette = face->palette();
    // White on a primary button's accent fill, the accent on the others.
    palette.setColor(QPalette::WindowText, kind == ButtonKind::Primary ? QColor(Qt::white) : theme::accent());
    face->setPalette(palette);
    layout->addWidget(face);
    QSizePolicy policy = result->sizePolicy();
    // Height for width lets the layout give the button more height when its face wraps to more
    // lines.
    policy.setHeightForWidth(true);
    policy.setHorizontalPolicy(QSizePolicy::Preferred);
    result->setSizePolicy(policy);
    return result;
}

void hideFromAccessibility(QWidget* widget)
{
    useOwnRoles();
    // The factory is installed before the property is set, so the interface ownFactory makes reads
    // it.
    widget->setProperty(kDecorative, true);
    widget->setFocusPolicy(Qt::NoFocus);
}

QWidget* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    // One pixel high; the palette's window colour, filled through autoFillBackground, is the line
    // itself.
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    // No accessible name, so the line gives readers nothing to announce.
    line->setAccessibleName(QString());
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, theme::divider());
    line->setPalette(palette);
    return line;
}

QString primaryStyle()
{
    const QColor accent = theme::accent();
    // The first arg fills %1 to %4, the next two calls fill %5 and %6 in turn; the hover colour is
    // the accent darkened by 115.
    return QStringLiteral("QPushButton { background: %1; color: white; border: %5px solid %1; border-radius: %6px;"
                          " padding: 6px 14px; font-weight: 600; }"
                          "QPushButton:hover { background: %2; border-color: %2; }"
                          "QPushButton:disabled { background: %3; border-color: %3; color: white; }"
                          "QPushButton:focus { border-color: %4; }")
        .arg(accent.name(), accent.darker(115).name(), theme::disabled().name(), theme::focus().name())
        .arg(theme::focusWidth)
        .arg(theme::radius);
}

QString plainStyle()
{
    // The border is as wide as the focus ring, so focusing moves nothing.
    return QStringLiteral("QPushButton { background: white; color: %1; border: %5px solid %2; border-radius: %6px;"
                          " padding: 6px 14px; }"
                          "QPushButton:hover { border-color: %1; }"
                          "QPushButton:disabled { color: %3; border-color: %2; }"
                          "QPushButton:focus { border-color: %4; }")
        .arg(theme::accent().name(), theme::divider().name(), theme::disabledText().name(), theme::focus().name())
        .arg(theme::focusWidth)
        .arg(theme::radius);
}

QString linkStyle()
{
    // The transparent border is as wide as the focus ring, so the text stays put when the ring
    // appears.
    return QStringLiteral("QPushButton { color: %1; background: transparent; border: %3px solid transparent;"
                          " border-radius: 4px; padding: 2px 4px; text-align: left; }"
                          "QPushButton:hover { text-decoration: underline; }"
                          "QPushButton:focus { border-color: %2; }")
        .arg(theme::accent().name(), theme::focus().name())
        .arg(theme::focusWidth);
}

QString menuButtonStyle()
{
    // The right padding of 20 px leaves room for the menu indicator, placed 6 px in from the right
    // edge.
    return QStringLiteral(
        "QToolButton { padding: 3px 20px 3px 6px; border: %1px solid transparent; border-radius: 6px; }"
        "QToolButton:hover { background: rgba(0, 0, 0, 0.05); }"
        "QToolButton:focus { border-color: %2; }"
        "QToolButton::menu-indicator { subcontrol-origin: padding; subcontrol-position: center right;"
        " right: 6px; }")
        .arg(theme::focusWidth)
        .arg(theme::focus().name());
}

QString toolButtonStyle()
{
    return QStringLiteral("QToolButton { border: %1px solid transparent; border-radius: 4px; padding: 1px; }"
                          "QToolButton:hover { background: rgba(0, 0, 0, 0.05); }"
                          "QToolButton:focus { border-color: %2; }")
        .arg(theme::focusWidth)
        .arg(theme::focus().name());
}

QString fieldStyle()
{
    // Covers both single-line and multi-line fields under the widget it is set on.
    return QStringLiteral("QLineEdit, QPlainTextEdit { background: white; border: 1px solid %1; border-radius: 6px;"
                          " padding: 4px 6px; }"
                          "QLineEdit:focus, QPlainTextEdit:focus { border: %3px solid %2; }")
        .arg(theme::border().name(), theme::focus().name())
        .arg(theme::focusWidth);
}

QString cardStyle(const QString& name)
{
    // Scoped by object name, so only the named frame draws the card border, not the frames inside
    // it.
    return QStringLiteral("QFrame#%1 { background: white; border: 1px solid %2; border-radius: 10px; }")
        .arg(name, theme::divider().name());
}

QString badgeStyle(const QString& name)
{
    // The fill is the accent at 12 % opacity, written as #AARRGGBB by theme::rgba.
    return QStringLiteral("#%1 { color: %2; background: %3; border-radius: %4px; padding: 3px 12px; font-weight: 600; }")
        .arg(name, theme::accent().name(), theme::rgba(theme::accent(), 0.12))
        .arg(theme::radius);
}

QString outlinedMenuStyle()
{
    // Hides the menu arrow and appends the theme's focus ring for tool buttons.
    return QStringLiteral("QToolButton { color: %1; border: 1px solid %2; border-radius: %3px; padding: 5px 12px;"
                          " background: white; }"
                          "QToolButton::menu-indicator { image: none; }")
               .arg(theme::accent().name(), theme::divider().name())
               .arg(theme::radius)
        + theme::focusRule(QStringLiteral("QToolButton"));
}

QString segmentStyle(const QString& name)
{
    // Every rule is scoped under #name; the checked segment takes the accent fill with white text.
    return QStringLiteral("#%1 { background: white; border: 1px solid %2; border-radius: 9px; }"
                          "#%1 QPushButton { border: %5px solid transparent; border-radius: 7px; padding: 3px 12px;"
                          " background: transparent; color: %3; }"
                          "#%1 QPushButton:checked { background: %4; color: white; }")
               .arg(name, theme::divider().name(), theme::secondaryText().name(), theme::accent().name())
               .arg(theme::focusWidth)
        + theme::focusRule(QStringLiteral("#%1 QPushButton").arg(name));
}

// ---- StoredLabel ---------------------------------------------------------------------------

StoredLabel::StoredLabel(const QString& text, QWidget* parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setText(text);
    setWordWrap(true);
    // Selection is handled here; QLabel's own would lay the text out again
    // with its word-only wrapping.
    setTextInteractionFlags(Qt::NoTextInteraction);
    // Click focus lets copy and select-all keys reach keyPressEvent after the text is clicked.
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Height for width, so layouts ask heightForWidth for the lines a given width needs.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int StoredLabel::layOut(QTextLayout& layout, int width) const
{
    QTextOption option(alignment());
    // Breaks at word boundaries where it can and anywhere else when it must, so a long token never
    // widens the label.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // A layout breaks lines only at its own separator; one for one, so
    // positions in the layout are positions in the text.
    QString shown = text();
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    layout.setText(shown);
    layout.setFont(font());
    layout.setTextOption(option);
    // The layout keeps its shaped glyphs, since paint draws from the same layout it just built.
    layout.setCacheEnabled(true);
    const qreal leading = QFontMetricsF(font()).leading();
    qreal height = 0;
    layout.beginLayout();
    // Each line is at least 1 px wide and sits one leading below the last, and the total is
    // rounded up: with leading 1 and two 17.4 px lines, 1 + 17.4 + 1 + 17.4 = 36.8 gives 37.
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(std::max(1, width));
        height += leading;
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return static_cast<int>(std::ceil(height));
}

int StoredLabel::heightForWidth(int width) const
{
    const QMargins margins = contentsMargins();
    const int inner = width - margins.left() - margins.right();
    const QString shown = text();
    const QFont current = font();
    // A cached entry for the same inner width, text and font skips the layout.
    for (const Measure& known : m_measures) {
        if (known.width == inner && known.text == shown && known.font == current) {
            return known.height + margins.top() + margins.bottom();
        }
    }
    QTextLayout layout;
    // An empty text still takes one line's height.
    const int height = shown.isEmpty() ? fontMetrics().height() : layOut(layout, inner);
    m_measures[m_nextMeasure] = {shown, current, inner, height};
    // The cache is a ring: m_nextMeasure wraps at the array's size, so once it is full each new
    // entry overwrites the oldest.
    m_nextMeasure = (m_nextMeasure + 1) % static_cast<int>(std::size(m_measures));
    return height + margins.top() + margins.bottom();
}

QSize StoredLabel::sizeHint() const
{
    // As wide as the text on one line, at most a comfortable reading width;
    // the layout narrows it and heightForWidth gives the lines it then needs.
    const QMargins margins = contentsMargins();
    const QString shown = text();
    const QFont current = font();
    // Recomputed only when the text or font changed, or on the first call.
    if (m_natural.width < 0 || m_natural.text != shown || m_natural.font != current) {
        const QFontMetricsF metrics(current);
        qreal widest = 0;
        for (const QString& line : shown.split(QLatin1Char('\n'))) {
            widest = std::max(widest, metrics.horizontalAdvance(line));
        }
        // The widest line plus 1 px, rounded up; 0 for an empty text.
        m_natural = {shown, current, shown.isEmpty() ? 0 : static_cast<int>(std::ceil(widest)) + 1, 0};
    }
    const int natural = m_natural.width;
    // Capped at 60 average characters: with 7 px characters a 900 px line asks for 420 px plus the
    // margins.
    const int width = std::min(natural, fontMetrics().averageCharWidth() * 60) + margins.left() + margins.right();
    return { width, heightForWidth(width) };
}

QSize StoredLabel::minimumSizeHint() const
{
    // Any width: a token breaks anywhere, so the label never holds its page open.
    const QMargins margins = contentsMargins();
    // Four average characters wide and one line high.
    const int width = fontMetrics().averageCharWidth() * 4 + margins.left() + margins.right();
    return { width, fontMetrics().height() + margins.top() + margins.bottom() };
}

void StoredLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    drawFrame(&painter);
    const QRect area = contentsRect();
    QTextLayout layout;
    // The layout is built again on each paint at the current content width, the same way
    // positionAt builds it, so selection positions agree.
    layOut(layout, area.width());
    QList<QTextLayout::FormatRange> selections;
    // A selection needs both ends set and different; the lower end starts it, so anchor 9 and
    // cursor 4 give start 4, length 5.
    if (m_anchor >= 0 && m_cursor >= 0 && m_anchor != m_cursor) {
        QTextLayout::FormatRange range;
        range.start = std::min(m_anchor, m_cursor);
        range.length = std::abs(m_anchor - m_cursor);
        range.format.setBackground(palette().brush(QPalette::Highlight));
        range.format.setForeground(palette().brush(QPalette::HighlightedText));
        selections.append(range);
    }
    // The label's foreground role in the enabled or disabled palette group.
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    layout.draw(&painter, area.topLeft(), selections);
}

int StoredLabel::positionAt(const QPoint& point) const
{
    const QRect area = contentsRect();
    QTextLayout layout;
    layOut(layout, area.width());
    const QPointF at = point - area.topLeft();
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        // The first line whose bottom is below the point, or the last line when the point is below
        // all text; x then maps to a character position.
        if (at.y() < line.y() + line.height() || i == layout.lineCount() - 1) {
            return line.xToCursor(at.x());
        }
    }
    // Reached only when there are no lines.
    return 0;
}

void StoredLabel::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        // A press starts an empty selection at the clicked character; QLabel still receives the
        // event.
        m_anchor = m_cursor = positionAt(event->position().toPoint());
        update();
    }
    QLabel::mousePressEvent(event);
}

void StoredLabel::mouseMoveEvent(QMouseEvent* event)
{
    // Dragging with the left button moves only the cursor end, keeping the anchor.
    if ((event->buttons() & Qt::LeftButton) && m_anchor >= 0) {
        m_cursor = positionAt(event->position().toPoint());
        update();
    }
}

void StoredLabel::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        // A double click selects the whole text, not a single word.
        m_anchor = 0;
        m_cursor = static_cast<int>(text().size());
        update();
    }
}

QString StoredLabel::selectedText() const
{
    if (m_anchor < 0 || m_cursor < 0 || m_anchor == m_cursor) {
        return QString();
    }
    return text().mid(std::min(m_anchor, m_cursor), std::abs(m_anchor - m_cursor));
}

void StoredLabel::copy() const
{
    const QString selected = selectedText();
    // With nothing selected, the whole text is copied.
    QApplication::clipboard()->setText(selected.isEmpty() ? text() : selected);
}

void StoredLabel::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        m_anchor = 0;
        m_cursor = static_cast<int>(text().size());
        update();
        return;
    }
    // Keys other than copy and select-all go on to QLabel.
    QLabel::keyPressEvent(event);
}

void StoredLabel::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    menu.addAction(kCopy, this, [this] { copy(); });
    menu.addAction(kSelectAll, this, [this] {
        m_anchor = 0;
        m_cursor = static_cast<int>(text().size());
        update();
    });
    // Runs modal at the click position; the popup's focus does not clear the selection, so Copy
    // still sees it.
    menu.exec(event->globalPos());
}

bool StoredLabel::event(QEvent* event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        // Font and style changes alter the measured sizes, so the layout is asked to query them
        // again; the caches key on the font, so a changed font does not reuse old sizes.
        updateGeometry();
    }
    // Losing focus clears the selection, except when a popup such as the context menu takes the
    // focus.
    if (event->type() == QEvent::FocusOut && static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
        m_anchor = m_cursor = -1;
        update();
    }
    return QLabel::event(event);
}

} // namespace corvantile::widgets
