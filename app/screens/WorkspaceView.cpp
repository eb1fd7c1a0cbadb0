/*
 * Builds and keeps up the workbench page as one scrolling column. From top to bottom it holds a
 * header, the missing-folder banner, the folder path, first-use buttons, an input card for new
 * updates, a "今天" band of reminders, search, a filtered work list, the yearly archive and the
 * later reminders. The constructor lays the column out once and ties each part's update method to
 * WorkspaceSession signals; those methods read the session and rewrite models, texts and
 * visibility, so a second call only repeats the same result. Rows pressed in the work list and the
 * archive, search results and reminders all end in select, which opens a WorkDetailSheet. An event
 * filter adds Enter to the page's buttons and Ctrl+Enter and Ctrl+S to the editor.
 */
#include "app/screens/WorkspaceView.h"

#include <QAction>
#include <QApplication>
#include <QCalendarWidget>
#include <QDialog>
#include <QSet>
#include <QButtonGroup>
#include <QKeyEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QShortcut>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/model/AssistantSetup.h"
#include "app/model/UserQuestions.h"
#include "app/model/AssistantRuns.h"
#include "app/model/WorkspaceSession.h"
#include "app/model/WorkList.h"
#include "app/model/WorkListHistory.h"
#include "app/screens/AssistantChooser.h"
#include "app/screens/Icons.h"
#include "app/screens/SearchPanel.h"
#include "app/screens/Theme.h"
#include "app/screens/Widgets.h"
#include "app/screens/WorkDetailSheet.h"
#include "app/screens/WorkListView.h"
#include "app/screens/WorkspaceMissingBanner.h"

namespace corvantile {

namespace {

const QString kTitle = QStringLiteral("我的工作台。");
const QString kBadge = QStringLiteral("待处理");
const QString kNoWorkspace = QStringLiteral("从一个客户开始，准备你的工作区");
const QString kLocation = QStringLiteral("资料位置");
const QString kCreate = QStringLiteral("新建完整工作区");
const QString kChoose = QStringLiteral("选择已有工作区");
const QString kOpenFolder = QStringLiteral("在文件管理器打开");
const QString kTidy = QStringLiteral("整理工作区");
const QString kPrepare = QStringLiteral("准备我的工作区");
const QString kFirstUse = QStringLiteral("首次使用可直接新建；原资料暂时不用，也可以另建独立工作区。");
const QString kInputHeading = QStringLiteral("输入新的变化");
const QString kCopyConnection = QStringLiteral("复制连接配置");
const QString kInputHint = QStringLiteral("原话保留，助手整理，你来确认。");
const QString kSaveOnly = QStringLiteral("仅保存");
const QString kSaveAndSend = QStringLiteral("保存并交给助手");
const QString kWorkList = QStringLiteral("工作清单");
const QString kMine = QStringLiteral("待我处理");
const QString kAssistant = QStringLiteral("助手处理中");
const QString kAll = QStringLiteral("全部记录");
const QString kEmpty
    = QStringLiteral("这里没有待处理事项。客户方案、判断请求和结果会集中显示，点击即可核对依据并给出意见。");
const QString kReminders = QStringLiteral("下一步与跟进提醒");
const QString kHistory = QStringLiteral("更早的记录");
const QString kTicket = QStringLiteral("ticket");
const QString kNote = QStringLiteral("note");
const QString kSavedNote = QStringLiteral("已保存在“助手处理中”，可以现在交给助手整理。");
const QString kHandOff = QStringLiteral("交给助手整理");
const QString kNewUpdate = QStringLiteral("写新动态（Ctrl+N）");
const QString kToday = QStringLiteral("今天");
const QString kReviewPrefix = QStringLiteral("待审核 ");
const QString kItems = QStringLiteral(" 项");
const QString kMorePrefix = QStringLiteral("还有 ");
const QString kFewer = QStringLiteral("收起");
const QString kComplete = QStringLiteral("标记完成");
const QString kPostponeDay = QStringLiteral("推迟一天");
const QString kPostponeWeek = QStringLiteral("推迟一周");
const QString kPostponeChoose = QStringLiteral("推迟到…");
const QString kPostponeUndo = QStringLiteral("取消推迟");
const QString kPostponeTitle = QStringLiteral("推迟提醒");
const QString kPostponeConfirm = QStringLiteral("推迟");
const QString kCancel = QStringLiteral("取消");
// "今天" shows this many reminders until it is opened out.
constexpr int kTodayRows = 3;

// Section headings are bold at 1.12 times the label's inherited point size, so they follow the
// page font rather than a fixed size.
QLabel* heading(const QString& value, QWidget* parent)
{
    auto* label = new QLabel(value, parent);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.12);
    label->setFont(font);
    return label;
}

} // namespace

// ---- Rules ---------------------------------------------------------------------------

const QStringList& WorkspaceView::filters()
{
    // The order matters: index i is also the id of the i-th segment button in filterPicker, and
    // setFilter and the idToggled handler map between the two by that index.
    return workFilters();
}

bool WorkspaceView::passes(const QString& filter, bool ticket, const std::string& value)
{
    return passesFilter(filter, ticket, value);
}

bool WorkspaceView::done(const Record& reminder)
{
    return reminderDone(reminder);
}

QString WorkspaceView::reviewLine(const Record& reminder)
{
    return corvantile::reviewLine(reminder);
}

// ---- Page ---------------------------------------------------------------------------------

WorkspaceView::WorkspaceView(WorkspaceSession& session, QWidget* parent)
    : QWidget(parent)
    , m_session(session)
    , m_filter(kMine)
{
    // The page starts on "待我处理" through m_filter, which filterPicker reads to check the matching
    // segment.
    setObjectName(QStringLiteral("workspaceView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The whole page scrolls as one. Horizontal scrolling is off and widgetResizable stretches the
    // page to the viewport width, so long texts wrap or elide within it.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("workspaceScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);

    auto* page = new QWidget(scroll);
    page->setObjectName(QStringLiteral("workspacePage"));
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, theme::content());
    page->setPalette(palette);
    auto* column = new QVBoxLayout(page);
    // Dense on purpose: the work list is what the page is for.
    column->setContentsMargins(22, 16, 22, 20);
    column->setSpacing(10);
    column->addWidget(header());
    column->addWidget(new WorkspaceMissingBanner(m_session, page));
    column->addWidget(location());
    m_firstUse = firstUse();
    column->addWidget(m_firstUse);
    column->addWidget(inputCard());
    column->addWidget(todayBand(page));
    // The search panel is built before the filter bar and the lists because followSearch and the
    // update methods read m_searchPanel and m_filterBar.
    m_searchPanel = new SearchPanel(m_session, page);
    column->addWidget(m_searchPanel);
    m_filterBar = filterPicker();
    column->addWidget(m_filterBar);

    // The view owns the work-list model. The assistant's working state is pushed into it on every
    // runsChanged, with m_rows as the receiver so the connection ends with the model.
    m_rows = new WorkListModel(this);
    connect(&m_session.app().assistant().runs(), &AssistantRuns::runsChanged, m_rows,
        [this] { m_rows->setWorking(m_session.app().assistant().runs().working()); });
    m_listView = new WorkListView(WorkListView::Look::Work, m_rows, page);
    m_listView->setObjectName(QStringLiteral("workList"));
    m_listView->setAccessibleName(kWorkList);
    connect(m_listView, &WorkListView::rowActivated, this, &WorkspaceView::select);
    column->addWidget(m_listView);
    m_empty = widgets::secondary(kEmpty, page);
    m_empty->setObjectName(QStringLiteral("emptyList"));
    column->addWidget(m_empty);

    // historyBlock sets m_history, which setFilter and updateList use. Both blocks start hidden
    // until updateHistory and updateReminders decide.
    column->addWidget(historyBlock(page));
    column->addWidget(remindersBlock(page));
    column->addStretch(1);
    scroll->setWidget(page);
    m_scroll = scroll;

    // Enter presses the focused button too, not only Space.
    for (auto* button : page->findChildren<QAbstractButton*>())
        button->installEventFilter(this);

    // The connections come first, then one full refresh, so every part shows the session as it is
    // now instead of waiting for its first signal.
    followSearch();
    followSession();
    updateHeader();
    updateLocation();
    updateInput();
    updateList();
    updateReminders();
    updateHistory();
}

QWidget* WorkspaceView::historyBlock(QWidget* page)
{
    // Below the active records of "全部记录": what settling moved into the
    // yearly archive, read on the list's own worker.
    m_historyBlock = new QWidget(page);
    m_historyBlock->setObjectName(QStringLiteral("historyBlock"));
    auto* historyColumn = new QVBoxLayout(m_historyBlock);
    historyColumn->setContentsMargins(0, 0, 0, 0);
    historyColumn->setSpacing(10);
    historyColumn->addWidget(heading(kHistory, m_historyBlock));
    // The archive model belongs to the session; this view only keeps a pointer to it.
    m_history = &m_session.history();
    m_historyView = new WorkListView(WorkListView::Look::History, m_history, m_historyBlock);
    m_historyView->setObjectName(QStringLiteral("historyList"));
    m_historyView->setAccessibleName(kHistory);
    connect(m_historyView, &WorkListView::rowActivated, this, [this](const QString& kind, const QString& id) {
        // Archive rows carry a kind. A "year" row opens or closes that year, a "more" row loads
        // more of it, and any other kind is a record opened as the work list opens its rows.
        if (kind == QLatin1String("year")) {
            m_history->toggle(id);
        } else if (kind == QLatin1String("more")) {
            m_history->more(id);
        } else {
            select(kind, id);
        }
    });
    // The block shows only while loaded rows exist, so each finished load recomputes its
    // visibility.
    connect(m_history, &WorkListHistory::loaded, this, &WorkspaceView::updateHistory);
    historyColumn->addWidget(m_historyView);
    // Hidden until updateHistory finds "全部记录" chosen, no search running and at least one archive
    // row.
    m_historyBlock->hide();
    return m_historyBlock;

}

QWidget* WorkspaceView::remindersBlock(QWidget* page)
{
    m_reminders = new QWidget(page);
    m_reminders->setObjectName(QStringLiteral("reminders"));
    auto* reminderColumn = new QVBoxLayout(m_reminders);
    reminderColumn->setContentsMargins(0, 0, 0, 0);
    reminderColumn->setSpacing(10);
    reminderColumn->addWidget(heading(kReminders, m_reminders));
    // The later reminders have their own model. updateReminders fills it only with reminders whose
    // keys are not in "今天", so no reminder is listed twice.
    m_reminderRows = new WorkListModel(this);
    m_reminderView = new WorkListView(WorkListView::Look::Reminders, m_reminderRows, m_reminders);
    m_reminderView->setObjectName(QStringLiteral("reminderList"));
    m_reminderView->setAccessibleName(kReminders);
    // The same four handlers serve this list and the "今天" list.
    followReminders(m_reminderView);
    reminderColumn->addWidget(m_reminderView);
    return m_reminders;
}

QWidget* WorkspaceView::todayBand(QWidget* page)
{
    m_today = new QFrame(page);
    m_today->setObjectName(QStringLiteral("todayBand"));
    auto* column = new QVBoxLayout(m_today);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    top->addWidget(heading(kToday, m_today));
    // What waits for review is the work list below: one press brings it up.
    m_todayReview = widgets::button(QString(), QStringLiteral("todayReview"), widgets::ButtonKind::Link, m_today);
    m_todayReview->setCursor(Qt::PointingHandCursor);
    // The handler first switches to "待我处理" so the list holds the rows under review, then focuses
    // and scrolls. The 40 px vertical margin of ensureVisible keeps the list's top from sitting
    // flush with the viewport edge.
    connect(m_todayReview, &QPushButton::clicked, this, [this] {
        setFilter(kMine);
        m_listView->setFocus(Qt::OtherFocusReason);
        // ensureVisible takes coordinates in the scroll area's widget, so the list's origin is
        // mapped into the page first.
        const QPoint inPage = m_listView->mapTo(m_scroll->widget(), QPoint(0, 0));
        m_scroll->ensureVisible(inPage.x(), inPage.y(), 0, 40);
    });
    top->addWidget(m_todayReview);
    top->addStretch(1);
    m_todayMore = widgets::button(QString(), QStringLiteral("todayMore"), widgets::ButtonKind::Link, m_today);
    m_todayMore->setCursor(Qt::PointingHandCursor);
    connect(m_todayMore, &QPushButton::clicked, this, [this] {
        // Switches between the first todayRows() reminders and all of them. updateReminders clears
        // the flag again when everything fits.
        m_todayExpanded = !m_todayExpanded;
        updateReminders();
    });
    top->addWidget(m_todayMore);
    column->addLayout(top);
    m_todayRows = new WorkListModel(this);
    m_todayView = new WorkListView(WorkListView::Look::Reminders, m_todayRows, m_today);
    m_todayView->setObjectName(QStringLiteral("todayList"));
    m_todayView->setAccessibleName(kToday);
    followReminders(m_todayView);
    column->addWidget(m_todayView);
    // Hidden until updateReminders finds reminders or review items for today.
    m_today->hide();
    return m_today;
}

int WorkspaceView::todayRows() const
{
    // On a low window "今天" stays short, so the work list keeps its rows.
    return m_scroll && m_scroll->viewport()->height() < 640 ? 2 : kTodayRows;
}

void WorkspaceView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A resize can arrive while the constructor is still building, and the checks skip the refresh
    // until the band and its model exist. Each resize recomputes the reminders because the row
    // limit depends on the viewport height.
    if (m_today && m_todayRows)
        updateReminders();
}

void WorkspaceView::followReminders(WorkListView* list)
{
    // Each list's signals carry only the reminder id; the lists themselves hold no handling.
    connect(list, &WorkListView::rowActivated, this, [this](const QString&, const QString& id) { openReminder(id); });
    connect(list, &WorkListView::completeRequested, this, [this](const QString& id) { m_session.completeReminder(id); });
    // The "推迟" button offers postpone choices only. The row menu from a right click or the menu
    // key adds "标记完成" on top.
    connect(list, &WorkListView::postponeRequested, this,
        [this](const QString& id, const QPoint& at) { reminderMenu(id, false)->popup(at); });
    connect(list, &WorkListView::menuRequested, this,
        [this](const QString& id, const QPoint& at) { reminderMenu(id, true)->popup(at); });
}

void WorkspaceView::openReminder(const QString& id)
{
    // The note whose archive gave the reminder; the sheet shows an archived
    // one read-only.
    select(kNote, reminderNote(id));
}

QMenu* WorkspaceView::reminderMenu(const QString& id, bool withComplete)
{
    // A new menu is built on every request and deleted when it closes, so its dates are worked out
    // at the moment it opens.
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("reminderMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Starts as an empty object. If no listed reminder has this id, the dates come from that empty
    // record and "取消推迟" is left out. With duplicate ids the last match wins.
    Record reminder = Record::object();
    for (const Record& listed : m_session.reminders()) {
        if (recordText(listed, "Id") == id)
            reminder = listed;
    }
    if (withComplete) {
        menu->addAction(kComplete, this, [this, id] { m_session.completeReminder(id); });
        menu->addSeparator();
    }
    const QDate today = QDate::currentDate();
    // Two fixed offsets, 1 and 7 days. Each label shows the resulting date in ISO form inside
    // full-width brackets.
    for (const auto& [label, days] : { std::pair { kPostponeDay, 1 }, std::pair { kPostponeWeek, 7 } }) {
        const QDate date = postponedDate(reminder, days, today);
        menu->addAction(label + QStringLiteral("（") + date.toString(Qt::ISODate) + QStringLiteral("）"), this,
            [this, id, date] { m_session.postponeReminder(id, date); });
    }
    menu->addAction(kPostponeChoose, this, [this, id] { choosePostponeDate(id); });
    // "取消推迟" appears only when the reminder already has a PostponedTo value. It sends an invalid
    // QDate to the session.
    if (!recordText(reminder, "PostponedTo").isEmpty())
        menu->addAction(kPostponeUndo, this, [this, id] { m_session.postponeReminder(id, QDate()); });
    return menu;
}

void WorkspaceView::choosePostponeDate(const QString& id)
{
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("postponeDialog"));
    dialog->setWindowTitle(kPostponeTitle);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(dialog);
    auto* calendar = new QCalendarWidget(dialog);
    calendar->setObjectName(QStringLiteral("postponeCalendar"));
    // The earliest date that can be picked is tomorrow; the preselected one is a week out, the
    // same offset as "推迟一周".
    calendar->setMinimumDate(QDate::currentDate().addDays(1));
    calendar->setSelectedDate(QDate::currentDate().addDays(7));
    calendar->setGridVisible(false);
    column->addWidget(calendar);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = widgets::button(kCancel, QStringLiteral("postponeCancel"), widgets::ButtonKind::Plain, dialog);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    buttons->addWidget(cancel);
    auto* confirm = widgets::button(kPostponeConfirm, QStringLiteral("postponeConfirm"), widgets::ButtonKind::Primary, dialog);
    confirm->setDefault(true);
    connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
    buttons->addWidget(confirm);
    column->addLayout(buttons);
    connect(dialog, &QDialog::accepted, this,
        [this, id, calendar] { m_session.postponeReminder(id, calendar->selectedDate()); });
    // open() shows the dialog window-modal and returns at once. The reminder is postponed only in
    // the accepted handler, and Cancel does nothing.
    dialog->open();
}

void WorkspaceView::followSearch()
{
    // While a search is typed its results take the work list's place.
    connect(m_searchPanel, &SearchPanel::searchingChanged, this, [this](bool searching) {
        // The filter bar hides while a search runs. The three updates each check searching() to
        // hide their own parts.
        m_filterBar->setVisible(!searching);
        updateList();
        updateReminders();
        updateHistory();
    });
    connect(m_searchPanel, &SearchPanel::recordRequested, this, &WorkspaceView::select);
    // The platform's Find key sequence works anywhere in the window and moves the keyboard to the
    // search field.
    auto* find = new QShortcut(QKeySequence::Find, this);
    find->setContext(Qt::WindowShortcut);
    connect(find, &QShortcut::activated, this, [this] { m_searchPanel->focusField(); });
}

void WorkspaceView::followSession()
{
    connect(&m_session, &WorkspaceSession::attentionCountChanged, this, &WorkspaceView::updateHeader);
    // The review count of "今天" follows the records as the badge does.
    connect(&m_session, &WorkspaceSession::attentionCountChanged, this, &WorkspaceView::updateReminders);
    // A new path changes both the location line and whether the editor can submit.
    connect(&m_session, &WorkspaceSession::workspacePathChanged, this, [this] {
        updateLocation();
        updateInput();
    });
    // m_connection is created in header(), which runs before this connection is made.
    connect(&m_session, &WorkspaceSession::connectionStatusChanged, this,
        [this] { m_connection->setText(widgets::buttonText(m_session.connectionStatus())); });
    // Notes, volume proposals and tickets each rebuild the whole work list, because its rows mix
    // all three.
    connect(&m_session, &WorkspaceSession::notesChanged, this, &WorkspaceView::updateList);
    connect(&m_session, &WorkspaceSession::volumeProposalsChanged, this, &WorkspaceView::updateList);
    connect(&m_session, &WorkspaceSession::ticketsChanged, this, &WorkspaceView::updateList);
    connect(&m_session, &WorkspaceSession::remindersChanged, this, &WorkspaceView::updateReminders);
    // A missing folder disables the location actions and the editor's submit row, and the same
    // updates bring them back once the folder is present.
    connect(&m_session, &WorkspaceSession::workspaceMissingChanged, this, [this] {
        updateLocation();
        updateInput();
    });
}

// Ctrl+Enter ("保存并交给助手") and Ctrl+S ("仅保存") in the editor.
static int editorCommand(const QKeyEvent* key)
{
    // KeypadModifier is masked off so Enter on the number pad counts as Return. Returns 1 for save
    // and send, 2 for save only, and 0 for anything else, Ctrl+Shift+S included.
    const auto modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if (modifiers != Qt::ControlModifier)
        return 0;
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
        return 1;
    return key->key() == Qt::Key_S ? 2 : 0;
}

bool WorkspaceView::eventFilter(QObject* watched, QEvent* event)
{
    // Escape counts only while the editor is empty; with text in it, Escape goes on to the editor
    // as usual.
    if (watched == m_editor && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && m_editor->toPlainText().isEmpty()) {
        // Nothing typed: back to one line, the list in the keyboard's hands.
        if (m_listView->isVisible())
            m_listView->setFocus(Qt::OtherFocusReason);
        else
            m_editor->clearFocus();
        return true;
    }
    // Accepting ShortcutOverride keeps a window shortcut on the same keys from taking them. Only
    // the KeyPress that follows submits, and only while the submit row is enabled, that is while
    // updateInput judged the text ready.
    if (watched == m_editor && (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress)) {
        const int command = editorCommand(static_cast<QKeyEvent*>(event));
        if (command != 0) {
            event->accept();
            if (event->type() == QEvent::KeyPress && m_submitRow->isEnabled())
                submit(command == 1);
            // True only for the KeyPress, so the editor never receives the key and inserts no line
            // break. The override event still goes on, already accepted.
            return event->type() == QEvent::KeyPress;
        }
    }
    // On any watched button, Return or keypad Enter with no other modifier clicks it. A tool
    // button with a menu, such as the location button, opens its menu instead. A disabled button
    // swallows the key without acting.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if (button && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            && (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier)) {
            if (auto* tool = qobject_cast<QToolButton*>(button); tool && tool->menu()) {
                tool->showMenu();
            } else if (button->isEnabled()) {
                button->click();
            }
            return true;
        }
    }
    // Everything else, including Space on buttons, keeps the default handling.
    return QWidget::eventFilter(watched, event);
}

QWidget* WorkspaceView::header()
{
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    row->addWidget(widgets::title(kTitle, bar));
    m_badge = new QLabel(bar);
    m_badge->setObjectName(QStringLiteral("attentionBadge"));
    m_badge->setStyleSheet(widgets::badgeStyle(QStringLiteral("attentionBadge")));
    row->addWidget(m_badge, 0, Qt::AlignVCenter);
    row->addStretch(1);
    // The first text comes from the session directly; later changes arrive through
    // connectionStatusChanged.
    m_connection = new QPushButton(m_session.connectionStatus(), bar);
    m_connection->setObjectName(QStringLiteral("connectionStatus"));
    m_connection->setFlat(true);
    m_connection->setCursor(Qt::PointingHandCursor);
    m_connection->setStyleSheet(widgets::linkStyle());
    QFont small = m_connection->font();
    small.setPointSizeF(small.pointSizeF() * 0.92);
    m_connection->setFont(small);
    // With a workspace, the user chooses among the assistants on this machine.
    connect(m_connection, &QPushButton::clicked, this, [this] {
        // With a store open, the user picks among assistants. Without one, the press connects an
        // assistant straight away.
        if (m_session.store())
            AssistantChooser::ask(m_session.app().assistant(), this);
        else
            m_session.app().assistant().connectAssistant();
    });
    row->addWidget(m_connection, 0, Qt::AlignVCenter);
    // For MCP assistants other than WorkBuddy: the same entry, to paste.
    auto* copy = new QPushButton(kCopyConnection, bar);
    copy->setObjectName(QStringLiteral("copyConnection"));
    copy->setFlat(true);
    copy->setCursor(Qt::PointingHandCursor);
    copy->setFont(small);
    copy->setStyleSheet(widgets::linkStyle());
    connect(copy, &QPushButton::clicked, this, [this] { m_session.app().assistant().copyConnection(); });
    row->addWidget(copy, 0, Qt::AlignVCenter);
    // The folder menu sits up here: the path below it is one small line.
    auto* menuButton = new QToolButton(bar);
    menuButton->setObjectName(QStringLiteral("locationMenu"));
    menuButton->setText(kLocation);
    menuButton->setAccessibleName(kLocation);
    menuButton->setPopupMode(QToolButton::InstantPopup);
    menuButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    menuButton->setCursor(Qt::PointingHandCursor);
    menuButton->setStyleSheet(widgets::outlinedMenuStyle());
    // The open and tidy actions are kept in members so updateLocation can hide them without a path
    // and disable them while the folder is missing.
    m_locationMenu = new QMenu(menuButton);
    m_locationMenu->setObjectName(QStringLiteral("locationMenuItems"));
    m_locationMenu->addAction(kCreate, this, [this] { m_session.createWorkspace(); });
    m_locationMenu->addAction(kChoose, this, [this] { m_session.chooseWorkspace(); });
    m_openFolder = m_locationMenu->addAction(
        kOpenFolder, this, [this] { m_session.app().questions().open(QUrl::fromLocalFile(m_session.workspacePath())); });
    m_tidy = m_locationMenu->addAction(kTidy, this, [this] { m_session.tidyWorkspace(); });
    menuButton->setMenu(m_locationMenu);
    row->addWidget(menuButton, 0, Qt::AlignVCenter);
    return bar;
}

QWidget* WorkspaceView::location()
{
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    // The folder as the file system names it: plain text, wrapped anywhere.
    m_path = widgets::storedLabel(QString(), bar);
    m_path->setObjectName(QStringLiteral("workspaceLocation"));
    QPalette secondaryPalette = m_path->palette();
    secondaryPalette.setColor(QPalette::WindowText, theme::secondaryText());
    m_path->setPalette(secondaryPalette);
    QFont small = m_path->font();
    small.setPointSizeF(small.pointSizeF() * 0.92);
    m_path->setFont(small);
    row->addWidget(m_path, 1);

    return bar;
}

QWidget* WorkspaceView::firstUse()
{
    auto* block = new QWidget(this);
    block->setObjectName(QStringLiteral("firstUse"));
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // Shown only while no workspace path is set: one button creates a workspace and the other
    // picks an existing folder.
    auto* prepare = new QPushButton(kPrepare, block);
    prepare->setObjectName(QStringLiteral("prepareWorkspace"));
    prepare->setCursor(Qt::PointingHandCursor);
    prepare->setStyleSheet(widgets::primaryStyle());
    connect(prepare, &QPushButton::clicked, this, [this] { m_session.createWorkspace(); });
    // A user who already keeps customer folders starts from them.
    auto* existing = widgets::button(kChoose, QStringLiteral("chooseExistingWorkspace"), widgets::ButtonKind::Plain, block);
    connect(existing, &QPushButton::clicked, this, [this] { m_session.chooseWorkspace(); });
    auto* roads = new QHBoxLayout;
    roads->setSpacing(10);
    roads->addWidget(prepare);
    roads->addWidget(existing);
    roads->addStretch(1);
    column->addLayout(roads);
    auto* note = widgets::secondary(kFirstUse, block);
    note->setObjectName(QStringLiteral("firstUseNote"));
    column->addWidget(note);
    return block;
}

QWidget* WorkspaceView::inputCard()
{
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("inputCard"));
    card->setStyleSheet(widgets::cardStyle(QStringLiteral("inputCard")));
    m_inputCard = card;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(10);
    m_inputHeading = heading(kInputHeading, card);
    column->addWidget(m_inputHeading);

    // One line until it is used; what is typed keeps it open.
    m_editor = new QPlainTextEdit(card);
    m_editor->setObjectName(QStringLiteral("updateInput"));
    m_editor->setAccessibleName(kInputHeading);
    m_editor->setPlaceholderText(kNewUpdate);
    // Tab moves on; a tab inside the update is not worth a keyboard trap.
    m_editor->setTabChangesFocus(true);
    m_editor->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_editor->setToolTip(QStringLiteral("Ctrl+Enter 保存并交给助手，Ctrl+S 仅保存"));
    m_editor->installEventFilter(this);
    m_editor->setStyleSheet(widgets::fieldStyle());
    // Each edit checks again whether saving is possible and whether the editor must stay open.
    connect(m_editor, &QPlainTextEdit::textChanged, this, [this] {
        updateInput();
        updateEditorSize();
    });
    column->addWidget(m_editor);

    m_submitRow = new QWidget(card);
    m_submitRow->setObjectName(QStringLiteral("submitRow"));
    auto* bottom = new QHBoxLayout(m_submitRow);
    bottom->setContentsMargins(0, 0, 0, 0);
    bottom->setSpacing(10);
    bottom->addWidget(widgets::secondary(kInputHint, m_submitRow), 1);
    m_save = new QPushButton(kSaveOnly, m_submitRow);
    m_save->setObjectName(QStringLiteral("saveOnly"));
    m_save->setStyleSheet(widgets::plainStyle());
    m_save->setCursor(Qt::PointingHandCursor);
    connect(m_save, &QPushButton::clicked, this, [this] { submit(false); });
    bottom->addWidget(m_save);
    m_send = new QPushButton(kSaveAndSend, m_submitRow);
    m_send->setObjectName(QStringLiteral("saveAndSend"));
    m_send->setStyleSheet(widgets::primaryStyle());
    m_send->setCursor(Qt::PointingHandCursor);
    connect(m_send, &QPushButton::clicked, this, [this] { submit(true); });
    bottom->addWidget(m_send);
    column->addWidget(m_submitRow);

    // After "仅保存": the next step, one press away.
    m_savedBar = new QWidget(card);
    m_savedBar->setObjectName(QStringLiteral("savedNote"));
    auto* saved = new QHBoxLayout(m_savedBar);
    saved->setContentsMargins(0, 0, 0, 0);
    saved->setSpacing(10);
    saved->addWidget(widgets::secondary(kSavedNote, m_savedBar), 1);
    auto* handOff = widgets::button(kHandOff, QStringLiteral("handOffSaved"), widgets::ButtonKind::Plain, m_savedBar);
    handOff->setCursor(Qt::PointingHandCursor);
    connect(handOff, &QPushButton::clicked, this, &WorkspaceView::handOffSaved);
    saved->addWidget(handOff);
    m_savedBar->hide();
    column->addWidget(m_savedBar);
    // focusChanged is application-wide, so focus entering or leaving the card opens or closes the
    // editor. The connection is stored so the destructor can break it.
    m_focusFollow = connect(qApp, &QApplication::focusChanged, this, [this] { updateEditorSize(); });
    auto* write = new QShortcut(QKeySequence::New, this);
    write->setContext(Qt::WindowShortcut);
    connect(write, &QShortcut::activated, this, [this] { m_editor->setFocus(Qt::ShortcutFocusReason); });
    // Applies the open or closed size for the editor's state at construction.
    updateEditorSize();
    return card;
}

WorkspaceView::~WorkspaceView()
{
    // Disconnected explicitly because this destructor runs before the child widgets are deleted. A
    // focus change during that deletion would otherwise call the lambda on a half-destroyed view.
    disconnect(m_focusFollow);
}

void WorkspaceView::updateEditorSize()
{
    QWidget* focus = QApplication::focusWidget();
    // The editor stays open while it holds text, even blank text, or while focus is anywhere
    // inside the card, its buttons included.
    const bool open = !m_editor->toPlainText().isEmpty() || (focus && m_inputCard->isAncestorOf(focus));
    // Focus moves often; the early return skips re-applying margins and sizes when the state has
    // not changed.
    if (open == m_editorOpen)
        return;
    m_editorOpen = open;
    if (open)
        m_inputCard->layout()->setContentsMargins(12, 10, 12, 10);
    else
        m_inputCard->layout()->setContentsMargins(6, 6, 6, 6);
    m_inputHeading->setVisible(open);
    m_submitRow->setVisible(open);
    m_editor->setPlaceholderText(open ? kInputHint : kNewUpdate);
    if (open) {
        // Open: at least 125 px and no upper limit, undoing the fixed height of the closed state.
        m_editor->setMinimumHeight(125);
        m_editor->setMaximumHeight(QWIDGETSIZE_MAX);
    } else {
        // One line of text inside the field's border, padding and document margin.
        const int margin = static_cast<int>(m_editor->document()->documentMargin());
        // For example, a line spacing of 17, a document margin of 4 and a focusWidth of 2 give 17
        // + 2 × (4 + 4 + 2) + 2 = 39 px.
        m_editor->setFixedHeight(m_editor->fontMetrics().lineSpacing() + 2 * (margin + 4 + theme::focusWidth) + 2);
    }
}

QWidget* WorkspaceView::filterPicker()
{
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(heading(kWorkList, bar));

    auto* segments = new QFrame(bar);
    segments->setObjectName(QStringLiteral("workListFilter"));
    segments->setAccessibleName(kWorkList);
    segments->setStyleSheet(widgets::segmentStyle(QStringLiteral("workListFilter")));
    auto* buttons = new QHBoxLayout(segments);
    buttons->setContentsMargins(3, 3, 3, 3);
    buttons->setSpacing(2);
    m_filterGroup = new QButtonGroup(this);
    m_filterGroup->setExclusive(true);
    const QStringList names { QStringLiteral("filterMine"), QStringLiteral("filterAssistant"),
        QStringLiteral("filterAll") };
    // Segment ids are the filter indexes, and the segment for the current m_filter starts checked.
    for (qsizetype i = 0; i < filters().size(); ++i) {
        auto* button = new QPushButton(filters()[i], segments);
        button->setObjectName(names[i]);
        button->setCheckable(true);
        button->setChecked(filters()[i] == m_filter);
        button->setCursor(Qt::PointingHandCursor);
        m_filterGroup->addButton(button, static_cast<int>(i));
        buttons->addWidget(button);
    }
    // The checked state decides, however it changed: a click, a key, or the
    // accessibility tree's toggle action.
    connect(m_filterGroup, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        // Ignores the unchecking half of each exclusive switch and any id outside the filter list.
        if (checked && id >= 0 && id < filters().size())
            setFilter(filters()[id]);
    });
    row->addWidget(segments);
    row->addStretch(1);
    return bar;
}

void WorkspaceView::setFilter(const QString& value)
{
    // Checking the segment fires idToggled, which calls setFilter again with the same value. That
    // inner call does the update, so the outer one finds m_filter already equal and stops. A value
    // not in the list gives index −1, no button and no change of segments.
    if (auto* button = m_filterGroup->button(static_cast<int>(filters().indexOf(value))); button && !button->isChecked())
        button->setChecked(true);
    if (m_filter != value) {
        m_filter = value;
        updateList();
        // The archive is read when it is about to be shown.
        if (m_filter == kAll)
            m_history->refresh();
        updateHistory();
    }
}

void WorkspaceView::updateHeader()
{
    // For example, a count of 3 reads "待处理 3".
    m_badge->setText(kBadge + QLatin1Char(' ') + QString::number(m_session.attentionCount()));
}

void WorkspaceView::updateLocation()
{
    // An empty path means no workspace yet: the line shows the invitation instead, and the
    // first-use buttons appear.
    const bool set = !m_session.workspacePath().isEmpty();
    m_path->setText(set ? m_session.workspacePath() : kNoWorkspace);
    m_path->updateGeometry();
    m_openFolder->setVisible(set);
    m_tidy->setVisible(set);
    // A folder that is gone can be neither opened nor tidied.
    m_openFolder->setEnabled(!m_session.workspaceMissing());
    m_tidy->setEnabled(!m_session.workspaceMissing());
    m_firstUse->setVisible(!set);
}

void WorkspaceView::updateInput()
{
    // The typed text stays while the folder is gone; it cannot be saved there.
    const bool ready = !m_editor->toPlainText().trimmed().isEmpty() && !m_session.workspacePath().isEmpty()
        && !m_session.workspaceMissing();
    // Disabling the row disables both buttons and, through the isEnabled check in eventFilter, the
    // Ctrl shortcuts. Whitespace-only text never counts as ready.
    m_submitRow->setEnabled(ready);
    // Typing after a save hides the hand-off bar, since the next submit starts a new note.
    if (ready)
        m_savedBar->hide();
}

void WorkspaceView::submit(bool send)
{
    const QString input = m_editor->toPlainText();
    QString saved;
    // If the session throws, the text stays in the editor and the error becomes the app's message.
    // Only success clears the editor.
    try {
        if (send) {
            m_session.sendNote(input);
        } else {
            saved = m_session.save(input);
        }
    } catch (...) {
        m_session.app().setMessage(errorText(std::current_exception()));
        return;
    }
    m_editor->clear();
    // After "保存并交给助手" the id stays empty, so the hand-off bar hides and m_savedID is cleared.
    m_savedID = saved;
    m_savedBar->setVisible(!saved.isEmpty());
    if (!saved.isEmpty()) {
        // The saved note waits for the assistant: show it where it is listed.
        setFilter(kAssistant);
        // The key to mark is the kind and the id joined by a colon.
        m_pendingMark = kNote + QLatin1Char(':') + saved;
        // If the list does not hold the new row yet, the key waits and updateList tries again
        // after each rebuild.
        markPending();
    }
}

void WorkspaceView::handOffSaved()
{
    // Nothing to hand off unless the last submit was a save only.
    if (m_savedID.isEmpty())
        return;
    try {
        // If the hand-off throws, the bar stays so the user can press again.
        m_session.app().assistant().handoff(m_savedID, QString());
        m_savedBar->hide();
    } catch (...) {
        m_session.app().setMessage(errorText(std::current_exception()));
    }
}

void WorkspaceView::markPending()
{
    // The key is kept until mark finds its row, then dropped so later rebuilds do not move the
    // selection back.
    if (m_pendingMark.isEmpty() || !m_listView->mark(m_pendingMark))
        return;
    m_pendingMark.clear();
    // visualRect is in viewport coordinates, so the row's centre is mapped into the page before
    // scrolling. The row height as margin brings the whole row into view.
    const QRect row = m_listView->visualRect(m_listView->currentIndex());
    const QPoint inPage = m_listView->viewport()->mapTo(m_scroll->widget(), row.center());
    m_scroll->ensureVisible(inPage.x(), inPage.y(), 0, row.height());
}

WorkDetailSheet* WorkspaceView::sheet() const
{
    return m_sheet;
}

bool WorkspaceView::pressRow(const QString& title)
{
    // The first row with that exact title is pressed; later rows with the same title are never
    // reached. Returns false when no title matches.
    for (int row = 0; row < m_rows->rowCount(); ++row) {
        if (m_rows->item(row).title == title) {
            m_listView->activate(m_rows->index(row));
            return true;
        }
    }
    return false;
}

void WorkspaceView::select(const QString& kind, const QString& id)
{
    // The selection state is set before the signal goes out, so a receiver of recordSelected reads
    // the new kind and id.
    m_selectedID = id;
    m_selectedKind = kind;
    m_showDetail = true;
    emit recordSelected(kind, id);
    // Shown without a nested event loop: a refresh meanwhile updates the
    // rows, the pressed one included.
    auto* sheet = new WorkDetailSheet(m_session, kind, id, window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // Closing the sheet in any way ends in closeDetail, and the sheet deletes itself afterwards.
    connect(sheet, &QDialog::finished, this, [this] { closeDetail(); });
    m_sheet = sheet;
    sheet->open();
}

void WorkspaceView::updateList()
{
    // Volume proposals come first, then tickets and notes, each filtered by m_filter. The current
    // UTC time goes along to the ticket and note rows.
    std::vector<WorkItem> items = volumeItems(m_filter, m_session.volumeProposals());
    for (auto& item : workItems(m_filter, m_session.tickets(), m_session.notes(), QDateTime::currentDateTimeUtc()))
        items.push_back(std::move(item));
    m_rows->update(std::move(items));
    const bool empty = m_rows->rowCount() == 0;
    const bool searching = m_searchPanel->searching();
    // Both the list and its empty text hide while a search runs, whatever the row count.
    m_listView->setVisible(!empty && !searching);
    m_empty->setVisible(empty && !searching);
    // Each rebuild gives a waiting mark another try.
    markPending();
    // Settling moves records out of the active lists: the archive follows
    // while it is on show.
    if (m_filter == kAll && !searching)
        m_history->refresh();
}

void WorkspaceView::updateHistory()
{
    // The archive shows only under "全部记录", with no search running and at least one row loaded.
    m_historyBlock->setVisible(m_filter == kAll && !m_searchPanel->searching() && m_history->rowCount() > 0);
}

void WorkspaceView::updateReminders()
{
    const QDate today = QDate::currentDate();
    // todayItems yields today's reminders and a review count; tickets and notes feed that count.
    TodayItems now = todayItems(m_session.reminders(), m_session.tickets(), m_session.notes(), today);
    QSet<QString> inToday;
    // The keys of today's reminders, so the later list can leave them out.
    for (const WorkItem& item : now.reminders)
        inToday.insert(item.key());
    std::vector<WorkItem> later;
    for (WorkItem& item : reminderItems(m_session.reminders(), today)) {
        if (!inToday.contains(item.key()))
            later.push_back(std::move(item));
    }
    const int total = static_cast<int>(now.reminders.size());
    const int shown = todayRows();
    // For example, with 5 reminders and a limit of 3, the collapsed band shows 3 and "还有 2 项", and
    // the expanded band shows 5 and "收起". With 3 or fewer the flag resets, so the band starts
    // collapsed when the list grows again.
    if (total <= shown)
        m_todayExpanded = false;
    if (!m_todayExpanded && total > shown)
        now.reminders.resize(static_cast<std::size_t>(shown));
    m_todayRows->update(std::move(now.reminders));
    m_todayView->setVisible(m_todayRows->rowCount() > 0);
    m_todayReview->setText(kReviewPrefix + QString::number(now.review) + kItems);
    m_todayReview->setVisible(now.review > 0);
    m_todayMore->setText(m_todayExpanded ? kFewer : kMorePrefix + QString::number(total - shown) + kItems);
    m_todayMore->setVisible(total > shown);
    const bool searching = m_searchPanel->searching();
    // The band shows when there are reminders or items waiting for review, and never during a
    // search.
    m_today->setVisible((total > 0 || now.review > 0) && !searching);

    m_reminderRows->update(std::move(later));
    m_reminders->setVisible(m_reminderRows->rowCount() > 0 && !searching);
}

} // namespace corvantile
