/*
 * Shows one work record held by a WorkDetail, built from a session, kind and id, as a modal sheet.
 * The constructor builds a fixed frame once: a title and status row, an archived notice, a
 * scrolling column, a comment field, an error row with a reload button, and a button row. It then
 * loads the record. Each recordChanged or detailsChanged signal rebuilds the column, the buttons
 * and the tab order from scratch. rebuildButtons restarts m_laidOut, and decide() ignores clicks
 * until the new buttons have stood for settleMilliseconds(). The comment field and WorkDetail's
 * feedback are kept equal in both directions.
 */
#include "app/screens/WorkDetailSheet.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/model/DisplayPaths.h"
#include "app/model/WorkspaceSession.h"
#include "app/screens/Theme.h"
#include "app/screens/Widgets.h"

namespace corvantile {

namespace {

// Serves both as the comment field's placeholder and as its accessible name, so the field keeps a
// name once it holds text.
const QString kPlaceholder = QStringLiteral("补充信息、拒绝原因或修改意见");
const QString kOpenOutput = QStringLiteral("打开结果：");
const QString kPreviewTitle = QStringLiteral("归档预览");
const QString kPreviewLead = QStringLiteral("确认归档后，以下内容将原样写入每个客户文件的开头：");
const QString kVolumesPreviewTitle = QStringLiteral("整理预览");
const QString kVolumesPreviewLead = QStringLiteral("确认整理后，以下每个文件将完整写成这样（分卷文件新建或在原有内容后追加）：");
const QString kLoading = QStringLiteral("正在读取客户资料…");
const QString kReload = QStringLiteral("刷新");
const QString kOutdated = QStringLiteral("这条记录已更新");
const QString kReloadTip = QStringLiteral("重新读取这条记录（F5 或 Ctrl+R），已写的意见会保留");
// Tooltip of every deciding button; none of them is made the dialog's default button.
const QString kNoEnter = QStringLiteral("为免误按，回车键不会执行这个操作；请点击或按空格键");

// The sheet's own size and its smallest, unless the main window is smaller:
// the sheet then takes the window's size, so it never covers more than it.
const QSize kSize(760, 700);
// fitParent bounds this by the free room: under a 700x600 window the room becomes 700x600, and so
// does the minimum.
const QSize kMinimum(720, 620);

// Sets only the palette's WindowText role, so the colour reaches the label's text without adding a
// per-widget style sheet.
void colour(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

} // namespace

WorkDetailSheet::WorkDetailSheet(WorkspaceSession& session, const QString& kind, const QString& id, QWidget* parent)
    : QDialog(parent)
    , m_detail(session, kind, id)
{
    setObjectName(QStringLiteral("workDetail"));
    setModal(true);
    setMinimumSize(kMinimum);
    resize(kSize);
    setWindowTitle(m_detail.title());
    // One style sheet for the whole sheet: a style sheet set on each card and
    // label is parsed and applied widget by widget, which made opening a long
    // proposal stall.
    setStyleSheet(QStringLiteral("#workDetail { background: %1; }"
                                 "QFrame#eventCard { background: %2; border: 1px solid %3; border-radius: 10px; }"
                                 "QLabel[groupText=\"true\"] { background: white; border: 1px solid %4;"
                                 " border-radius: 6px; padding: 8px; }"
                                 "QToolButton[groupToggle=\"true\"] { border: %5px solid transparent;"
                                 " border-radius: 4px; padding: 1px; }"
                                 "QToolButton[groupToggle=\"true\"]:hover { background: rgba(0, 0, 0, 0.05); }"
                                 "QToolButton[groupToggle=\"true\"]:focus { border-color: %6; }")
                      .arg(theme::content().name(), theme::rgba(theme::accent(), 0.04),
                          theme::rgba(theme::accent(), 0.16), theme::divider().name(),
                          QString::number(theme::focusWidth), theme::focus().name()));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(16);

    auto* titleRow = new QHBoxLayout;
    auto* title = new QLabel(m_detail.title(), this);
    title->setObjectName(QStringLiteral("detailTitle"));
    title->setTextFormat(Qt::PlainText);
    QFont font = title->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.45);
    title->setFont(font);
    titleRow->addWidget(title);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("detailStatus"));
    m_status->setTextFormat(Qt::PlainText);
    colour(m_status, theme::accent());
    QFont bold = m_status->font();
    bold.setBold(true);
    m_status->setFont(bold);
    titleRow->addWidget(m_status);
    titleRow->addStretch();
    layout->addLayout(titleRow);

    // An archived record: said once, under the title, before anything else.
    m_readOnly = widgets::storedLabel(QString(), this);
    m_readOnly->setObjectName(QStringLiteral("detailReadOnly"));
    m_readOnly->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 8px;"
                                             " padding: 8px 10px; }")
                                  .arg(theme::rgba(theme::accent(), 0.06), theme::rgba(theme::accent(), 0.2)));
    m_readOnly->hide();
    layout->addWidget(m_readOnly);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("detailScroll"));
    // A resizable widget keeps m_content as wide as the viewport, so stored labels wrap to that
    // width rather than the page growing sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    // Reached by the wheel and by the focus moving into it, never a tab stop itself.
    scroll->setFocusPolicy(Qt::NoFocus);
    m_content = new QWidget(scroll);
    m_content->setObjectName(QStringLiteral("detailContent"));
    m_content->setStyleSheet(QStringLiteral("#detailContent { background: transparent; }"));
    m_column = new QVBoxLayout(m_content);
    m_column->setContentsMargins(0, 0, 8, 0);
    m_column->setSpacing(theme::sectionSpacing);
    scroll->setWidget(m_content);
    layout->addWidget(scroll, 1);

    m_feedback = new QPlainTextEdit(this);
    m_feedback->setObjectName(QStringLiteral("detailFeedback"));
    m_feedback->setPlaceholderText(kPlaceholder);
    m_feedback->setAccessibleName(kPlaceholder);
    m_feedback->setTabChangesFocus(true);
    m_feedback->setStyleSheet(widgets::fieldStyle());
    layout->addWidget(m_feedback);
    // Every edit goes into m_detail at once, so a reload that rebuilds the sheet finds the comment
    // there.
    connect(m_feedback, &QPlainTextEdit::textChanged, this, [this] {
        m_detail.setFeedback(m_feedback->toPlainText());
        fitFeedback();
    });
    // The comparison stops an echo of the edit above: setPlainText would reset the cursor and fire
    // textChanged again.
    connect(&m_detail, &WorkDetail::feedbackChanged, this, [this] {
        if (m_feedback->toPlainText() != m_detail.feedback()) {
            m_feedback->setPlainText(m_detail.feedback());
        }
    });
    // Sizes the still-empty field to its two-line minimum before the first show.
    fitFeedback();

    m_errorRow = new QWidget(this);
    auto* errorLayout = new QHBoxLayout(m_errorRow);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    errorLayout->setSpacing(theme::buttonSpacing);
    m_error = widgets::storedLabel(QString(), m_errorRow);
    m_error->setObjectName(QStringLiteral("detailError"));
    QFont small = m_error->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    m_error->setFont(small);
    colour(m_error, theme::error());
    errorLayout->addWidget(m_error, 1);
    m_reload = widgets::button(kReload, QStringLiteral("reloadButton"), widgets::ButtonKind::Plain, m_errorRow);
    m_reload->setToolTip(kReloadTip);
    errorLayout->addWidget(m_reload, 0, Qt::AlignTop);
    layout->addWidget(m_errorRow);
    connect(&m_detail, &WorkDetail::errorChanged, this, &WorkDetailSheet::updateError);
    connect(&m_detail, &WorkDetail::outdatedChanged, this, &WorkDetailSheet::updateError);
    connect(m_reload, &QPushButton::clicked, this, [this] { m_detail.reload(); });
    for (const QKeySequence& keys : { QKeySequence(Qt::Key_F5), QKeySequence(Qt::CTRL | Qt::Key_R) }) {
        // The shortcuts are parented to the sheet, so they work wherever the focus is inside it,
        // including in the comment field.
        auto* shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, this, [this] { m_detail.reload(); });
    }
    // Sets the row's first state: hidden unless there is already something to report.
    updateError();

    m_buttons = new QWidget(this);
    m_buttonLayout = new QHBoxLayout(m_buttons);
    m_buttonLayout->setContentsMargins(0, 0, 0, 0);
    m_buttonLayout->setSpacing(theme::buttonSpacing);
    layout->addWidget(m_buttons);

    connect(&m_detail, &WorkDetail::recordChanged, this, &WorkDetailSheet::rebuild);
    connect(&m_detail, &WorkDetail::detailsChanged, this, &WorkDetailSheet::rebuild);
    m_detail.load();
    // Runs once here directly so the sheet has content whether or not load() emits a signal; if
    // load() does emit, the content is simply built again.
    rebuild();
}

int WorkDetailSheet::settleMilliseconds()
{
    // Longer than a double click, short enough not to be noticed.
    return std::max(500, QApplication::doubleClickInterval() + 100);
}

bool WorkDetailSheet::settled() const
{
    // False while a decision runs, before the buttons were first laid out (the timer is invalid
    // then), and for the settle time after each rebuild. This way the second click of a double
    // click cannot hit a button that replaced the first.
    return !m_deciding && m_laidOut.isValid() && m_laidOut.elapsed() >= settleMilliseconds();
}

// The clicked button may be replaced during run(). Because clearLayout deletes it later, the
// lambda holding `run` outlives this call. m_deciding blocks any click that arrives during run().
void WorkDetailSheet::decide(const std::function<void()>& run)
{
    if (!settled()) {
        return;
    }
    m_deciding = true;
    run();
    m_deciding = false;
}

void WorkDetailSheet::showEvent(QShowEvent* event)
{
    // Sized before the base class shows it, so the first frame already has its final size.
    fitParent();
    QDialog::showEvent(event);
}

void WorkDetailSheet::fitParent()
{
    // Never larger than the main window, nor than the screen's free area.
    QSize room = kSize;
    // The owner's top-level window sets the bound, not the direct parent, which may be a small
    // widget inside it.
    if (QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr) {
        room = room.boundedTo(owner->size());
    }
    if (QScreen* shown = screen()) {
        room = room.boundedTo(shown->availableGeometry().size());
    }
    // The minimum is bounded too; otherwise kMinimum would push the sheet back above the room just
    // computed.
    setMinimumSize(kMinimum.boundedTo(room));
    resize(room);
}

void WorkDetailSheet::updateError()
{
    // A record that changed under the user's comment is news, not a failure;
    // a failure since then is said after it.
    QStringList lines;
    // "Outdated" comes first and any error follows on its own line, joined by a newline.
    if (m_detail.outdated()) {
        lines.append(kOutdated);
    }
    if (!m_detail.error().isEmpty()) {
        lines.append(m_detail.error());
    }
    m_error->setText(lines.join(QLatin1Char('\n')));
    // Accent colour when the only line is the outdated notice, error colour as soon as there is an
    // error, even when it follows that notice.
    colour(m_error, m_detail.error().isEmpty() ? theme::accent() : theme::error());
    m_errorRow->setVisible(!lines.isEmpty());
}

void WorkDetailSheet::fitFeedback()
{
    // Grows from two to four lines with its text.
    const int lines = std::clamp(m_feedback->document()->lineCount(), 2, 4);
    const int line = m_feedback->fontMetrics().lineSpacing();
    // A fixed height, so the dialog's layout gives every other pixel to the scroll area; with
    // 18-pixel lines and three lines the height is 3*18+22 = 76.
    m_feedback->setFixedHeight(lines * line + 22);
}

void WorkDetailSheet::addSection(QVBoxLayout* column, const QString& title, const QString& text)
{
    // An empty text adds nothing at all, not even its heading.
    if (text.isEmpty()) {
        return;
    }
    // Created under m_content even when `column` belongs to an event card; adding it to that
    // layout then reparents it into the card.
    auto* block = new QWidget(m_content);
    block->setObjectName(QStringLiteral("section"));
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(theme::blockSpacing);
    auto* heading = widgets::secondary(title, block);
    heading->setObjectName(QStringLiteral("sectionTitle"));
    layout->addWidget(heading);
    auto* value = widgets::storedLabel(text, block);
    value->setObjectName(QStringLiteral("sectionText"));
    // Read as its text; the heading travels along as its description.
    value->setAccessibleDescription(title);
    layout->addWidget(value);
    column->addWidget(block);
}

// A collapsible block: a checkable arrow button beside a wrapping title, with a framed text shown
// only while the arrow is checked. `name` prefixes the object names, so repeated groups share
// them.
void WorkDetailSheet::addGroup(
    QVBoxLayout* column, const QString& name, const QString& title, const QString& text, bool open)
{
    auto* group = new QWidget(m_content);
    group->setObjectName(name);
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* header = new QHBoxLayout;
    header->setSpacing(4);
    auto* toggle = new QToolButton(group);
    toggle->setObjectName(name + QStringLiteral("Toggle"));
    // The title is stored text: it stands beside the arrow as a wrapping label,
    // never as the button's own (mnemonic-taking, non-wrapping) text.
    toggle->setAccessibleName(title);
    toggle->setCheckable(true);
    // `open` sets the first state only; afterwards the toggled connection keeps the text's
    // visibility and the arrow in step.
    toggle->setChecked(open);
    toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    toggle->setProperty("groupToggle", true);
    toggle->setCursor(Qt::PointingHandCursor);
    header->addWidget(toggle, 0, Qt::AlignTop);
    auto* heading = widgets::storedLabel(title, group);
    heading->setObjectName(name + QStringLiteral("Title"));
    colour(heading, theme::accent());
    QFont strong = heading->font();
    strong.setBold(true);
    heading->setFont(strong);
    header->addWidget(heading, 1);
    layout->addLayout(header);
    auto* content = widgets::storedLabel(text, group);
    content->setObjectName(name + QStringLiteral("Text"));
    content->setAccessibleDescription(title);
    QFont callout = content->font();
    callout.setPointSizeF(callout.pointSizeF() * 0.95);
    content->setFont(callout);
    content->setProperty("groupText", true);
    content->setVisible(open);
    layout->addWidget(content);
    // The content label is the connection's context, so the connection ends when clearLayout
    // deletes the group.
    connect(toggle, &QToolButton::toggled, content, [toggle, content](bool on) {
        content->setVisible(on);
        toggle->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
    });
    column->addWidget(group);
}

// Each entry is added through addSection, so empty texts are skipped; a card whose texts are all
// empty still shows as an empty frame.
QWidget* WorkDetailSheet::eventCard(const std::vector<WorkDetail::Section>& sections, QWidget* parent)
{
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("eventCard"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(10);
    for (const auto& [title, text] : sections) {
        addSection(layout, title, text);
    }
    return card;
}

void WorkDetailSheet::addPreview(QVBoxLayout* column)
{
    QString refusal;
    const auto files = m_detail.preview(&refusal);
    // Neither files nor a refusal means no preview, and no heading either.
    if (files.empty() && refusal.isEmpty()) {
        return;
    }
    const bool volumes = m_detail.volumes();
    auto* heading = widgets::secondary(volumes ? kVolumesPreviewTitle : kPreviewTitle, m_content);
    heading->setObjectName(QStringLiteral("previewTitle"));
    column->addWidget(heading);
    // A refusal replaces the whole file list: the heading is followed only by the reason, in the
    // error colour.
    if (!refusal.isEmpty()) {
        auto* why = widgets::storedLabel(refusal, m_content);
        why->setObjectName(QStringLiteral("previewRefusal"));
        why->setAccessibleDescription(kPreviewTitle);
        colour(why, theme::error());
        column->addWidget(why);
        return;
    }
    auto* lead = widgets::storedLabel(volumes ? kVolumesPreviewLead : kPreviewLead, m_content);
    lead->setObjectName(QStringLiteral("previewLead"));
    column->addWidget(lead);
    for (const auto& file : files) {
        // A split writes whole files, long ones: each opens on demand.
        addGroup(column, QStringLiteral("previewFile"), file.path, file.block, !volumes);
    }
}

void WorkDetailSheet::rebuild()
{
    m_status->setText(m_detail.statusText());
    m_readOnly->setText(m_detail.readOnlyNotice());
    // The notice text is set on every rebuild, but the notice shows only while the record is
    // read-only.
    m_readOnly->setVisible(m_detail.readOnly());
    // Nothing to comment on when nothing can be decided, nor on a split of the
    // customer's own files, which takes no comment.
    m_feedback->setVisible(!m_detail.readOnly() && !m_detail.volumes());
    // clearLayout takes the old widgets out of the tree at once, so orderFocus below finds only
    // the widgets built in this pass.
    widgets::clearLayout(m_column);
    for (const auto& [title, text] : m_detail.leadingSections()) {
        addSection(m_column, title, text);
    }
    if (!m_detail.detailsReady()) {
        // The customer folders are still being read on a worker.
        auto* loading = widgets::secondary(kLoading, m_content);
        loading->setObjectName(QStringLiteral("detailLoading"));
        m_column->addWidget(loading);
    }
    // A ticket shows its documents, trailing sections and output buttons. Any other record shows
    // event cards and the preview, but only once the details are read. Leading sections come first
    // in both cases.
    if (m_detail.ticket()) {
        for (const auto& [path, text] : m_detail.documents()) {
            addGroup(m_column, QStringLiteral("documentGroup"), path, text, false);
        }
        for (const auto& [title, text] : m_detail.trailingSections()) {
            addSection(m_column, title, text);
        }
        for (const QString& entry : m_detail.outputs()) {
            auto* open = widgets::wrappingButton(
                kOpenOutput + shownPath(entry), QStringLiteral("outputButton"), widgets::ButtonKind::Plain, m_content);
            // `entry` is captured by value, so each button opens its own output even after the
            // loop variable is gone.
            connect(open, &QPushButton::clicked, this, [this, entry] { m_detail.openOutput(entry); });
            m_column->addWidget(open);
        }
    } else if (m_detail.detailsReady()) {
        for (const auto& card : m_detail.eventCards()) {
            m_column->addWidget(eventCard(card, m_content));
        }
        addPreview(m_column);
    }
    m_column->addStretch();
    rebuildButtons();
    orderFocus();
}

void WorkDetailSheet::rebuildButtons()
{
    // Old buttons leave at once but are deleted later, because the pressed button that caused this
    // rebuild may be among them.
    widgets::clearLayout(m_buttonLayout);
    QPushButton* back = nullptr;
    std::vector<QPushButton*> leading;
    std::vector<QPushButton*> trailing;
    for (const auto& action : m_detail.actions()) {
        const auto kind = action.prominent ? widgets::ButtonKind::Primary : widgets::ButtonKind::Plain;
        auto* button = widgets::button(action.label,
            action.closes ? QStringLiteral("detailBack") : QStringLiteral("detailAction"), kind, m_buttons);
        button->setAccessibleName(action.label);
        button->setEnabled(action.enabled);
        button->setDefault(false);
        // The closing button bypasses decide(), so it works even during the settle time and while
        // a decision runs.
        if (action.closes) {
            connect(button, &QPushButton::clicked, this, &QDialog::reject);
            back = button;
            continue;
        }
        button->setToolTip(kNoEnter);
        // The call may reload the record and so replace this very button.
        connect(button, &QPushButton::clicked, this, [this, run = action.run] { decide(run); });
        (action.leading ? leading : trailing).push_back(button);
    }
    if (back) {
        m_buttonLayout->addWidget(back);
    }
    for (auto* button : leading) {
        m_buttonLayout->addWidget(button);
    }
    // Order left to right: back, leading actions, a stretch, then trailing actions pushed to the
    // right edge.
    m_buttonLayout->addStretch();
    for (auto* button : trailing) {
        m_buttonLayout->addWidget(button);
    }
    // Restarts the settle window that settled() checks, so clicks on the new buttons count only
    // after settleMilliseconds().
    m_laidOut.start();
}

void WorkDetailSheet::orderFocus()
{
    // Reading order: the content's controls, the comment, the error's reload
    // button, then the buttons left to right.
    QList<QWidget*> chain;
    for (auto* widget : m_content->findChildren<QWidget*>()) {
        // Any policy that includes the tab bit counts, strong focus among them; labels and plain
        // widgets are left out of the chain.
        if (widget->focusPolicy() & Qt::TabFocus) {
            chain.append(widget);
        }
    }
    chain.append(m_feedback);
    chain.append(m_reload);
    for (int i = 0; i < m_buttonLayout->count(); ++i) {
        if (QWidget* widget = m_buttonLayout->itemAt(i)->widget()) {
            chain.append(widget);
        }
    }
    // Links each widget to the next: a chain of three makes two setTabOrder calls, first to second
    // and second to third.
    for (int i = 1; i < chain.size(); ++i) {
        setTabOrder(chain[i - 1], chain[i]);
    }
}

} // namespace corvantile
