// The workbench page driven with Qt Test: filters and badge, the enabling rule
// of the input card, rows, the empty-list text and reminders.
#include <QAccessible>
#include <QContextMenuEvent>
#include <QDir>
#include <QLineEdit>
#include <QLabel>
#include <QScrollArea>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "app/model/AppModel.h"
#include "app/model/WorkspaceSession.h"
#include "app/model/WorkList.h"
#include "app/screens/ContentView.h"
#include "app/screens/MainWindow.h"
#include "app/screens/WorkDetailSheet.h"
#include "app/screens/WorkListView.h"
#include "app/screens/WorkspaceView.h"
#include "tests/app/AppFixture.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {

// Lets queued work land before a check: first delivers the deferred deletes (plain processEvents
// does not run them), so widgets dropped with deleteLater are really gone, then runs the other
// posted events, such as list model updates and layout passes.
void flush()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// "title|status" of every row now shown, sorted (requests of equal age have
// no fixed order among themselves).
QStringList rows(WorkspaceView& view)
{
    // An empty result means either nothing matches or the work list is hidden; callers treat both
    // as "no rows shown".
    QStringList shown;
    if (!view.workList()->isVisible())
        return shown;
    // Reads the list's model, not the painted rows. Each entry is title, a "|" and status, for
    // example a request titled "报价是否下调" in review gives "报价是否下调|待我审核".
    for (const WorkItem& item : view.workList()->listModel()->items()) {
        shown << item.title + "|" + item.status;
    }
    // Sorted so comparisons do not depend on the order of rows with equal age; filtersAndBadge
    // sorts its expected list the same way.
    shown.sort();
    return shown;
}

// One "title / subtitle" entry per reminder row, kept in model order so tests also check the
// order. A hidden reminder list gives an empty list.
QStringList reminderLines(WorkspaceView& view)
{
    QStringList lines;
    if (!view.reminderList()->isVisible())
        return lines;
    for (const WorkItem& item : view.reminderList()->listModel()->items()) {
        lines << item.title + " / " + item.subtitle;
    }
    return lines;
}

// Clicks a row of a list view: the work row itself, or a reminder's button.
void clickRow(WorkListView* list, int row)
{
    // Reminder rows carry a button, and clicking its centre triggers the button's action, which is
    // not the same as opening the row; other looks are clicked in the middle of the row.
    const QModelIndex index = list->listModel()->index(row);
    const QPoint at = list->look() == WorkListView::Look::Reminders ? list->buttonRect(index).center()
                                                                       : list->visualRect(index).center();
    // Item views take mouse input on their viewport, so the point is in viewport coordinates, as
    // visualRect and buttonRect give it.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

} // namespace

// Every slot builds its own temporary folders, scripted answers, model and view, so no state
// carries from one test to the next. The *_data slots feed rows to the slot of the same name.
class WorkspaceViewTest : public QObject {
    Q_OBJECT

private slots:
    void filtersAndBadge_data();
    void filtersAndBadge();
    void inputEnabling_data();
    void inputEnabling();
    void savingClearsTheInput();
    void doneAndReviewLine_data();
    void doneAndReviewLine();
    void remindersAndEmptyList();
    void pressingARowSelectsIt();
    void locationMenuAndFirstUse();
    void connectionButtonRunsTheSetup();
    void storedTextShownAsWritten();
    void longTokensStayInsideThePage_data();
    void longTokensStayInsideThePage();
    void rowsThroughAccessibility();
    void keyboardWalk();
    void todayFirstAtWindowSizes_data();
    void todayFirstAtWindowSizes();
    void postponeMovesAReminderOutOfToday();
    void editorOpensWhenUsedAndKeepsItsText();
    void missingWorkspaceFolder();
};

// Each row names a filter button and the rows expected after pressing it. The seeded notes' titles
// end in their stored status word, so a note row reads "<text> <status>|<shown status>". With six
// requests and five notes, "全部记录" lists all eleven.
void WorkspaceViewTest::filtersAndBadge_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QStringList>("expected");
    const QString ticket = QStringLiteral("报价是否下调|");
    const QString note = QStringLiteral("客户来电询价 ");
    QTest::newRow("待我处理") << "filterMine"
                              << QStringList { ticket + "待我审核", ticket + "结果待核对", note + "clarify|待补充",
                                     note + "failed|需检查", note + "proposed|待确认归档" };
    QTest::newRow("助手处理中") << "filterAssistant"
                                << QStringList { ticket + "助手处理中", ticket + "待助手修改",
                                       ticket + "已同意 · 待助手接手", note + "saved|待助手整理" };
    QTest::newRow("全部记录") << "filterAll"
                              << QStringList { ticket + "助手处理中", ticket + "已完成", ticket + "待助手修改",
                                     ticket + "待我审核", ticket + "已同意 · 待助手接手", ticket + "结果待核对",
                                     note + "applied|已归档", note + "clarify|待补充", note + "failed|需检查",
                                     note + "proposed|待确认归档", note + "saved|待助手整理" };
}

void WorkspaceViewTest::filtersAndBadge()
{
    QFETCH(QString, button);
    QFETCH(QStringList, expected);
    AppFolders folders;
    // Seeds five notes and six requests, one per status listed, so each status lands in exactly
    // the filters the data rows expect.
    const fs::path workspace = folders.workspace("清单", { "proposed", "clarify", "failed", "saved", "applied" },
        { "pending", "result_review", "approved", "processing", "revision_requested", "completed" });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    WorkspaceView view(model.session());
    view.resize(900, 700);
    view.show();
    // The badge and list are only filled after a refresh has read the workspace.
    refreshNow(model);
    // Failed notes are listed under "待我处理" but not counted.
    QCOMPARE(view.findChild<QLabel*>("attentionBadge")->text(), QStringLiteral("待处理 4"));
    // The page opens on this filter before any click.
    QCOMPARE(view.filter(), QStringLiteral("待我处理"));
    // The click updates the list model through queued events, hence the flush before reading rows.
    QTest::mouseClick(view.findChild<QPushButton*>(button), Qt::LeftButton);
    flush();
    expected.sort();
    QCOMPARE(rows(view), expected);
    // With rows present, the empty-list text must be hidden.
    QVERIFY(!view.findChild<QLabel*>("emptyList")->isVisible());
}

void WorkspaceViewTest::inputEnabling_data()
{
    // Only text with a non-blank character enables saving, and only once a workspace is open:
    // spaces, tabs and line breaks alone leave both buttons disabled.
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("withWorkspace");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("empty") << "" << true << false;
    QTest::newRow("spaces and line breaks") << "  \n\t \n" << true << false;
    QTest::newRow("text") << " note \n" << true << true;
    QTest::newRow("text without workspace") << "note" << false << false;
}

void WorkspaceViewTest::inputEnabling()
{
    QFETCH(QString, input);
    QFETCH(bool, withWorkspace);
    AppFolders folders;
    const fs::path workspace = folders.workspace("输入");
    ScriptedQuestions questions;
    // With no arguments the environment opens no workspace, which gives the fourth data row its
    // case.
    AppModel model(
        folders.environment(withWorkspace ? QStringList { "--native-smoke-workspace", q(workspace) } : QStringList {}),
        questions);
    WorkspaceView view(model.session());
    view.show();
    auto* editor = view.findChild<QPlainTextEdit*>("updateInput");
    // Disabled before anything is typed.
    QVERIFY(!view.findChild<QPushButton*>("saveOnly")->isEnabled());
    editor->setFocus();
    // Typed key by key; line breaks as their key, tabs pasted (the Tab key
    // moves the focus on).
    for (const QChar c : input) {
        // Return is sent as a key so the editor inserts the line break itself; Tab is inserted as
        // text because its key would move focus away.
        if (c == '\n')
            QTest::keyClick(editor, Qt::Key_Return);
        else if (c == '\t')
            editor->insertPlainText(QStringLiteral("\t"));
        else
            QTest::keyClicks(editor, QString(c));
    }
    // Confirms the editor holds the input exactly, spaces and breaks included, so the checks below
    // test that exact text.
    QCOMPARE(editor->toPlainText(), input);
    // Both buttons follow the same rule and are compared with the "enabled" column.
    QTEST(view.findChild<QPushButton*>("saveOnly")->isEnabled(), "enabled");
    QTEST(view.findChild<QPushButton*>("saveAndSend")->isEnabled(), "enabled");
}

void WorkspaceViewTest::savingClearsTheInput()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("保存");
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    WorkspaceView view(model.session());
    view.show();
    auto* editor = view.findChild<QPlainTextEdit*>("updateInput");
    // Text is set directly; typing is already covered by inputEnabling.
    editor->setPlainText(QStringLiteral("客户E说下月下单"));
    QTest::mouseClick(view.findChild<QPushButton*>("saveOnly"), Qt::LeftButton);
    // The editor empties as soon as the save is requested, before the model's background work has
    // finished.
    QCOMPARE(editor->toPlainText(), QString());
    // The saved note waits for the assistant: its filter is shown and, once
    // the refresh lists it, the row is marked; the hand-off is one press away.
    QCOMPARE(view.filter(), QStringLiteral("助手处理中"));
    QVERIFY(view.findChild<QPushButton*>("filterAssistant")->isChecked());
    // Waits up to 20 seconds for the model's work so the refreshed list holds the new note.
    QTRY_VERIFY_WITH_TIMEOUT(!model.working(), 20000);
    flush();
    QCOMPARE(model.session().notes().size(), std::size_t { 1 });
    QCOMPARE(rows(view), QStringList { QStringLiteral("客户E说下月下单|待助手整理") });
    // The new note's row is both the current index and selected, and its IdRole matches the stored
    // note's Id.
    const QModelIndex current = view.workList()->currentIndex();
    QCOMPARE(current.data(WorkListModel::IdRole).toString(), QString::fromStdString(model.session().notes().front().Id));
    QVERIFY(view.workList()->selectionModel()->isSelected(current));
    auto* handOff = view.findChild<QPushButton*>("handOffSaved");
    QVERIFY(handOff->isVisible());
    QCOMPARE(handOff->text(), QStringLiteral("交给助手整理"));

    // A refusal keeps the typed text and shows the error.
    fs::remove_all(workspace);
    editor->setPlainText(QStringLiteral("客户F"));
    QTest::mouseClick(view.findChild<QPushButton*>("saveOnly"), Qt::LeftButton);
    QCOMPARE(editor->toPlainText(), QStringLiteral("客户F"));
    QVERIFY(!model.message().isEmpty());
}

void WorkspaceViewTest::doneAndReviewLine_data()
{
    // WorkspaceView::done and reviewLine are static and read a record directly. Only a JSON
    // boolean true counts as done; the string "true" and the number 1 do not. The line is "复核日：",
    // the Due value or "待确认" when Due is empty or missing, then " · " and Owner, empty when
    // missing: {} gives "复核日：待确认 · ".
    QTest::addColumn<QByteArray>("reminder");
    QTest::addColumn<bool>("done");
    QTest::addColumn<QString>("line");
    QTest::newRow("done") << QByteArray(R"({"Done": true, "Due": "2099-12-20", "Owner": "小王"})") << true
                          << "复核日：2099-12-20 · 小王";
    QTest::newRow("open") << QByteArray(R"({"Done": false, "Due": "2099-12-20", "Owner": "小王"})") << false
                          << "复核日：2099-12-20 · 小王";
    QTest::newRow("Done as a string") << QByteArray(R"({"Done": "true", "Due": "", "Owner": "小李"})") << false
                                      << "复核日：待确认 · 小李";
    QTest::newRow("Done as a number") << QByteArray(R"({"Done": 1, "Owner": ""})") << false << "复核日：待确认 · ";
    QTest::newRow("no Done") << QByteArray(R"({})") << false << "复核日：待确认 · ";
}

void WorkspaceViewTest::doneAndReviewLine()
{
    QFETCH(QByteArray, reminder);
    // Parses the JSON into a Record, the same shape the session hands to the view.
    const Record record = jsonRecord(reminder.toStdString());
    QTEST(WorkspaceView::done(record), "done");
    QTEST(WorkspaceView::reviewLine(record), "line");
}

// Two reminders are archived under one customer; each line reads "customer · task / review line",
// in the order they were archived.
void WorkspaceViewTest::remindersAndEmptyList()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("提醒", { "proposed" });
    // The second reminder has an empty due date, so its line shows "待确认".
    AppFolders::archiveReminders(workspace, "客户甲", { { "寄样品", "小王", "2099-12-20" }, { "回访", "小李", "" } });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    WorkspaceView view(model.session());
    view.resize(900, 800);
    view.show();
    refreshNow(model);
    flush();
    QCOMPARE(reminderLines(view),
        (QStringList { "客户甲 · 寄样品 / 复核日：2099-12-20 · 小王", "客户甲 · 回访 / 复核日：待确认 · 小李" }));
    // No request or note passes "助手处理中": the empty-list text, reminders stay.
    QTest::mouseClick(view.findChild<QPushButton*>("filterAssistant"), Qt::LeftButton);
    flush();
    QVERIFY(rows(view).isEmpty());
    auto* empty = view.findChild<QLabel*>("emptyList");
    QVERIFY(empty);
    QCOMPARE(empty->text(),
        QStringLiteral("这里没有待处理事项。客户方案、判断请求和结果会集中显示，点击即可核对依据并给出意见。"));
    QCOMPARE(reminderLines(view).size(), 2);

    // Optional screenshot of the full list when the environment variable names a file; it also
    // switches the filter to "全部记录" first.
    if (qEnvironmentVariableIsSet("CORVANTILE_WORKSPACE_VIEW_PNG")) {
        QTest::mouseClick(view.findChild<QPushButton*>("filterAll"), Qt::LeftButton);
        flush();
        view.grab().save(qEnvironmentVariable("CORVANTILE_WORKSPACE_VIEW_PNG"));
    }

    // A click on the row opens the note the reminder came from; on
    // "标记完成", the reminder is done and the refresh drops it.
    QTest::mouseClick(view.reminderList()->viewport(), Qt::LeftButton, Qt::NoModifier,
        view.reminderList()->visualRect(view.reminderList()->listModel()->index(0)).topLeft() + QPoint(30, 15));
    // Opening the record starts no model work.
    QVERIFY(!model.working());
    QVERIFY(view.showDetail());
    QCOMPARE(view.selectedKind(), QStringLiteral("note"));
    // reminderNote maps the reminder row's id to the id of the note it was archived from.
    QCOMPARE(view.selectedID(), reminderNote(view.reminderList()->listModel()->item(0).id));
    view.sheet()->close();
    flush();
    // clickRow on a reminder list presses the row's button, which marks the reminder done; after
    // the work and refresh only the second reminder remains.
    clickRow(view.reminderList(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!model.working(), 20000);
    flush();
    QCOMPARE(reminderLines(view), (QStringList { "客户甲 · 回访 / 复核日：待确认 · 小李" }));
}

// One note and one pending request give exactly two rows. The request row comes first, so clicks
// emit ("ticket", id) then ("note", id), and the last press decides the view's selection.
void WorkspaceViewTest::pressingARowSelectsIt()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("选择", { "proposed" }, { "pending" });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    WorkspaceView view(model.session());
    view.resize(900, 700);
    view.show();
    refreshNow(model);
    flush();
    QSignalSpy selected(&view, &WorkspaceView::recordSelected);
    QCOMPARE(view.workList()->listModel()->rowCount(), 2);
    for (int row = 0; row < 2; ++row) {
        clickRow(view.workList(), row);
    }
    QCOMPARE(selected.count(), 2);
    const QString noteID = QString::fromStdString(model.session().notes().front().Id);
    // string() reads the "Id" field of the first stored request record.
    const QString ticketID = QString::fromStdString(string(model.session().tickets().front(), "Id"));
    QStringList kinds { selected[0][0].toString(), selected[1][0].toString() };
    QStringList ids { selected[0][1].toString(), selected[1][1].toString() };
    QCOMPARE(kinds, (QStringList { "ticket", "note" }));
    QCOMPARE(ids, (QStringList { ticketID, noteID }));
    QCOMPARE(view.selectedKind(), QStringLiteral("note"));
    QCOMPARE(view.selectedID(), noteID);
    QVERIFY(view.showDetail());
}

// No workspace is given, so the page opens in its first-use state. folderAnswers scripts the
// folder picker to return the prepared workspace.
void WorkspaceViewTest::locationMenuAndFirstUse()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("位置");
    ScriptedQuestions questions;
    questions.folderAnswers = { q(workspace) };
    AppModel model(folders.environment(), questions);
    WorkspaceView view(model.session());
    view.resize(900, 700);
    view.show();
    auto* menu = view.findChild<QMenu*>("locationMenuItems");
    // Collects the texts of the visible menu actions only; hidden ones stay in the menu.
    auto actions = [&] {
        QStringList visible;
        for (auto* action : menu->actions()) {
            if (action->isVisible())
                visible << action->text();
        }
        return visible;
    };
    QCOMPARE(view.findChild<QLabel*>("workspaceLocation")->text(), QStringLiteral("从一个客户开始，准备你的工作区"));
    QVERIFY(view.findChild<QWidget*>("firstUse")->isVisible());
    QCOMPARE(view.findChild<QPushButton*>("prepareWorkspace")->text(), QStringLiteral("准备我的工作区"));
    // Both roads from the first screen.
    QCOMPARE(view.findChild<QPushButton*>("chooseExistingWorkspace")->text(), QStringLiteral("选择已有工作区"));
    // Before a workspace is open, only the two ways to get one are offered.
    QCOMPARE(actions(), (QStringList { "新建完整工作区", "选择已有工作区" }));

    // The scripted alert answer picks the first button.
    questions.alertAnswers = { 0 }; // "仍然使用": the folder holds no customer yet
    // Actions are reached by position, so these indexes depend on the menu order asserted above.
    menu->actions()[1]->trigger(); // 选择已有工作区
    // QTRY because choosing the folder does not finish within the trigger call.
    QTRY_COMPARE(model.session().workspacePath(), q(workspace));
    QCOMPARE(view.findChild<QLabel*>("workspaceLocation")->text(), q(workspace));
    QVERIFY(!view.findChild<QWidget*>("firstUse")->isVisible());
    // With a workspace open, opening it in the file manager and tidying become visible.
    QCOMPARE(actions(), (QStringList { "新建完整工作区", "选择已有工作区", "在文件管理器打开", "整理工作区" }));
    // The scripted questions record the URL instead of opening a file manager.
    menu->actions()[2]->trigger();
    QCOMPARE(questions.opened.size(), std::size_t { 1 });
    QCOMPARE(questions.opened[0], QUrl::fromLocalFile(q(workspace)));

    // Tidying moves a note rejected in 2025 into that year's archive and says so.
    const std::string id(32, 'a');
    writeFile(workspace / ".corvantile/customer-inbox/notes" / (id + ".json"),
        jsonData(Record { { "Schema", 1 }, { "Revision", 1 }, { "Id", id }, { "Text", "旧动态" },
            { "Status", "rejected" }, { "UpdatedAt", "2025-05-06T07:08:09.000Z" } }));
    menu->actions()[3]->trigger(); // 整理工作区
    QTRY_COMPARE(model.message(), QStringLiteral("已整理 1 条记录到 2025 年归档"));
    QVERIFY(fs::exists(workspace / ".corvantile/archive/2025/notes" / (id + ".json")));
    // A second run finds nothing left to move and says so.
    menu->actions()[3]->trigger();
    QTRY_COMPARE(model.message(), QStringLiteral("没有需要整理的记录"));
}

void WorkspaceViewTest::connectionButtonRunsTheSetup()
{
    AppFolders folders;
    ScriptedQuestions questions;
    // No workspace is open, so pressing the connection button only reports that one must be
    // created or chosen first.
    AppModel model(folders.environment(), questions);
    WorkspaceView view(model.session());
    view.show();
    auto* button = view.findChild<QPushButton*>("connectionStatus");
    QCOMPARE(button->text(), QStringLiteral("尚未连接助手"));
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(model.message(), QStringLiteral("请先创建或选择工作区"));
}

namespace {

// Texts that look like HTML markup, entities or an ampersand; each must appear exactly as written
// wherever it is shown.
const std::vector<std::string> kHostile { "<font color=white>不要</font>同意降价", "型号 &lt;A12&gt; 缺货",
    "<b>加粗</b><br>换行", "打开结果：R&D报价.pdf", "A & B" };

// A workspace whose folder, notes, request and reminder carry hostile and
// very long texts.
fs::path hostileWorkspace(AppFolders& folders, const std::string& folder)
{
    const fs::path workspace = folders.workspace(folder);
    const BusinessStore store(workspace);
    for (const auto& text : kHostile) {
        store.add(text);
    }
    store.add("文件 " + std::string(150, 'W') + " 已发");
    // A fixed 32-character id taken from a SHA-256 digest; the file name must equal the record's
    // Id.
    const std::string id = sha256("ticket").substr(0, 32);
    writeFile(workspace / ".corvantile/decisions/tickets" / (id + ".json"),
        jsonData(Record { { "Id", id }, { "Title", "<b>R&D</b> 报价 &amp; 交期" }, { "Customer", "A & B" },
            { "Question", std::string(150, 'Q') }, { "Status", "pending" },
            { "UpdatedAt", "2026-12-01T08:00:00.000Z" } }));
    AppFolders::archiveReminders(workspace, "R&D <i>客户<i>" + std::string(110, 'C'),
        { { "<font color=red>寄样品</font>", "A & B", "2020-01-01" } });
    return workspace;
}

// Every visible button, label and list of the page lies inside the page's
// visible width.
QStringList outside(WorkspaceView& view)
{
    auto* scroll = view.findChild<QScrollArea*>("workspaceScroll");
    const int width = scroll->viewport()->width();
    QStringList bad;
    if (scroll->widget()->width() > width)
        bad << QStringLiteral("page %1 > %2").arg(scroll->widget()->width()).arg(width);
    for (auto* widget : scroll->widget()->findChildren<QWidget*>()) {
        // Only controls that show text or rows are checked; layout containers are skipped.
        if (!widget->isVisible() || !(qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLabel*>(widget)
                                         || qobject_cast<WorkListView*>(widget)))
            continue;
        // Position relative to the page widget; QRect::right() is inclusive, so a right edge equal
        // to the width already lies outside.
        const QRect rect(widget->mapTo(scroll->widget(), QPoint(0, 0)), widget->size());
        if (rect.left() < 0 || rect.right() >= width)
            bad << widget->objectName() + "/" + widget->metaObject()->className();
    }
    return bad;
}

} // namespace

// Even the workspace folder's name carries markup, so the location label must be plain text to
// show the path as written.
void WorkspaceViewTest::storedTextShownAsWritten()
{
    AppFolders folders;
    const fs::path workspace = hostileWorkspace(folders, "R&D <b>A & B<br>");
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    WorkspaceView view(model.session());
    view.resize(860, 650);
    view.show();
    refreshNow(model);
    QTest::mouseClick(view.findChild<QPushButton*>("filterAll"), Qt::LeftButton);
    flush();

    QCOMPARE(view.findChild<QLabel*>("workspaceLocation")->text(), q(workspace));
    QCOMPARE(view.findChild<QLabel*>("workspaceLocation")->textFormat(), Qt::PlainText);
    // The rows hold the stored words, and the delegate lays them out as
    // plain text: what is drawn, line by line, is the text itself.
    WorkListView* list = view.workList();
    // drawLines is called with a null painter and its returned lines are compared with the title,
    // so the test checks the laid-out text.
    const QFont title = WorkRowDelegate::titleFont(list->font(), WorkListView::Look::Work);
    QStringList titles;
    for (const WorkItem& item : list->listModel()->items()) {
        titles << item.title;
        // Short titles fit two lines at 400 pixels, so joined lines must give back the title
        // unchanged; longer ones would be elided.
        if (item.title.size() < 40)
            QCOMPARE(WorkRowDelegate::drawLines(nullptr, QPointF(), 400, item.title, title, 2).join(QString()),
                item.title);
    }
    for (const auto& text : kHostile)
        QVERIFY2(titles.contains(QString::fromStdString(text)), text.c_str());
    QVERIFY(titles.contains(QStringLiteral("<b>R&D</b> 报价 &amp; 交期")));
    // Row 0 is the request; its subtitle is the customer, " · ", then the question, kept whole in
    // the model.
    const WorkItem& ticket = list->listModel()->item(0);
    QCOMPARE(ticket.subtitle, QStringLiteral("A & B · ") + QString(150, 'Q'));

    // Overdue: in "今天", not below the list.
    QVERIFY(!view.reminderList()->isVisible());
    QCOMPARE(view.todayList()->listModel()->rowCount(), 1);
    QCOMPARE(view.todayList()->listModel()->item(0).title,
        QStringLiteral("R&D <i>客户<i>") + QString(110, 'C') + QStringLiteral(" · <font color=red>寄样品</font>"));
    QCOMPARE(view.todayList()->listModel()->item(0).subtitle, QStringLiteral("复核日：2020-01-01 · A & B"));
    // Overdue status is "已逾期 " followed by the count of days.
    QVERIFY(view.todayList()->listModel()->item(0).status.startsWith(QStringLiteral("已逾期 ")));

    // A token longer than the line wraps inside the row's text column and the
    // rest is elided on the second line.
    const QString token = QStringLiteral("文件 ") + QString(150, 'W') + QStringLiteral(" 已发");
    // 300 pixels is far narrower than the 150-character token, so the text must break inside it.
    const qreal width = 300;
    const QStringList lines = WorkRowDelegate::drawLines(nullptr, QPointF(), width, token, title, 2);
    QCOMPARE(lines.size(), 2);
    // One pixel of slack allows for rounding in the font's float widths.
    for (const QString& line : lines)
        QVERIFY2(QFontMetricsF(title).horizontalAdvance(line) <= width + 1, qPrintable(line));
    // The second line ends with the ellipsis character U+2026, the mark of elided text.
    QVERIFY(lines[1].endsWith(QChar(0x2026)));
}

// A roomy window and a small one; the page must fit both.
void WorkspaceViewTest::longTokensStayInsideThePage_data()
{
    QTest::addColumn<QSize>("window");
    QTest::newRow("1080×780") << QSize(1080, 780);
    QTest::newRow("860×650") << QSize(860, 650);
}

void WorkspaceViewTest::longTokensStayInsideThePage()
{
    QFETCH(QSize, window);
    AppFolders folders;
    // A folder name of 120 identical characters puts an unbroken token into the location label.
    const fs::path workspace = hostileWorkspace(folders, std::string(120, 'K'));
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    // The page is hosted in ContentView here, so the window size is the whole content's and the
    // page gets what remains.
    ContentView content(model);
    content.resize(window);
    content.show();
    refreshNow(model);
    auto* view = content.findChild<WorkspaceView*>();
    QVERIFY(view);
    // A long unbroken line in the editor tests the input card's width too.
    view->findChild<QPlainTextEdit*>("updateInput")->setPlainText(QString(150, 'T'));
    // Both filters must show rows, so the overflow check covers real rows under each.
    for (const char* filter : { "filterMine", "filterAll" }) {
        QTest::mouseClick(view->findChild<QPushButton*>(filter), Qt::LeftButton);
        flush();
        QVERIFY(view->workList()->listModel()->rowCount() > 0);
        QCOMPARE(outside(*view), QStringList {});
        // Each row's status and chevron are painted inside the row.
        for (int row = 0; row < view->workList()->listModel()->rowCount(); ++row) {
            const QRect rect = view->workList()->visualRect(view->workList()->listModel()->index(row));
            QVERIFY(rect.left() >= 0 && rect.right() < view->workList()->viewport()->width());
        }
    }
    // The overdue reminder's button must lie strictly inside the "今天" list's viewport.
    const QRect button = view->todayList()->buttonRect(view->todayList()->listModel()->index(0));
    QVERIFY(button.left() > 0 && button.right() < view->todayList()->viewport()->width());
}

// Two work rows and one future reminder; every check goes through QAccessible, the interface
// screen readers use.
void WorkspaceViewTest::rowsThroughAccessibility()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("无障碍", { "proposed" }, { "pending" });
    AppFolders::archiveReminders(workspace, "客户甲", { { "寄样品", "小王", "2099-12-20" } });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    WorkspaceView view(model.session());
    view.resize(900, 800);
    view.show();
    refreshNow(model);
    flush();

    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view.workList());
    QVERIFY(list);
    QCOMPARE(list->role(), QAccessible::List);
    // One accessible child per row of the list model.
    QCOMPARE(list->childCount(), 2);
    QSignalSpy selected(&view, &WorkspaceView::recordSelected);
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface* row = list->child(i);
        const WorkItem& item = view.workList()->listModel()->item(i);
        QCOMPARE(row->role(), QAccessible::ListItem);
        // The accessible Name is the title; the Description must hold subtitle and status.
        QCOMPARE(row->text(QAccessible::Name), item.title);
        QVERIFY(row->text(QAccessible::Description).contains(item.subtitle));
        QVERIFY(row->text(QAccessible::Description).contains(item.status));
        QCOMPARE(list->indexOfChild(row), i);
        QVERIFY(row->actionInterface());
        QVERIFY(row->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    }
    // Pressing the second child, the note row, emits one selection and opens the detail sheet,
    // which is closed before going on.
    list->child(1)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(selected.count(), 1);
    QCOMPARE(selected[0][0].toString(), QStringLiteral("note"));
    QCOMPARE(selected[0][1].toString(), view.workList()->listModel()->item(1).id);
    view.sheet()->close();
    flush();

    // The filters follow the accessibility tree's toggle as a click.
    QAccessibleInterface* filter = QAccessible::queryAccessibleInterface(view.findChild<QPushButton*>("filterAll"));
    // Toggle and press on the filter buttons both switch the filter as a click would.
    filter->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    QCOMPARE(view.filter(), QStringLiteral("全部记录"));
    QAccessibleInterface* assistant
        = QAccessible::queryAccessibleInterface(view.findChild<QPushButton*>("filterAssistant"));
    assistant->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QTRY_COMPARE(view.filter(), QStringLiteral("助手处理中"));

    // A reminder's press opens its record; its "标记完成" action ticks it off.
    QAccessibleInterface* reminders = QAccessible::queryAccessibleInterface(view.reminderList());
    QCOMPARE(reminders->childCount(), 1);
    QCOMPARE(reminders->child(0)->text(QAccessible::Name), QStringLiteral("客户甲 · 寄样品"));
    // Reminder rows offer exactly three actions in this order: press, "标记完成", "推迟".
    QCOMPARE(reminders->child(0)->actionInterface()->actionNames(),
        (QStringList { QAccessibleActionInterface::pressAction(), "标记完成", "推迟" }));
    reminders->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(selected.count(), 2);
    QCOMPARE(view.selectedKind(), QStringLiteral("note"));
    view.sheet()->close();
    flush();
    // Actions are invoked by name; once the work is done the stored reminder's Done is true and,
    // with no open reminder left, the list hides.
    reminders->child(0)->actionInterface()->doAction(QStringLiteral("标记完成"));
    QTRY_VERIFY_WITH_TIMEOUT(!model.working(), 20000);
    flush();
    QVERIFY(model.session().reminders().front()["Done"] == true);
    QVERIFY(!view.reminderList()->isVisible());
}

// Key presses need an active window, hence the wait before any key is sent.
void WorkspaceViewTest::keyboardWalk()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("键盘", { "proposed" });
    AppFolders::archiveReminders(workspace, "客户甲", { { "寄样品", "小王", "2099-12-20" } });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    WorkspaceView view(model.session());
    view.resize(900, 900);
    view.show();
    view.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&view));
    refreshNow(model);
    flush();

    auto* editor = view.findChild<QPlainTextEdit*>("updateInput");
    editor->setFocus();
    QTest::keyClicks(editor, QStringLiteral("client H"));
    // Tab leaves the editor and inserts nothing.
    QTest::keyClick(editor, Qt::Key_Tab);
    QCOMPARE(editor->toPlainText(), QStringLiteral("client H"));
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("saveOnly"));

    // The whole tab order, once round.
    view.findChild<QToolButton*>("locationMenu")->setFocus();
    QStringList order { QApplication::focusWidget()->objectName() };
    // Eight Tabs from the location menu give nine stops, the list below. The filters count as one
    // stop.
    for (int i = 0; i < 8; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget()->objectName();
    }
    // The filters are one stop, as a segmented control; arrows move inside.
    QCOMPARE(order,
        (QStringList { "locationMenu", "updateInput", "saveOnly", "saveAndSend", "todayReview", "searchField",
            "filterMine", "workList", "reminderList" }));
    view.findChild<QPushButton*>("filterMine")->setFocus();
    // Right arrow moves focus from filter to filter without changing the filter; Space then checks
    // the focused one.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("filterAssistant"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QCOMPARE(view.filter(), QStringLiteral("助手处理中"));

    // Enter on a filter button switches the list; Space and Enter on a row open it.
    QSignalSpy selected(&view, &WorkspaceView::recordSelected);
    view.findChild<QPushButton*>("filterAll")->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(view.filter(), QStringLiteral("全部记录"));
    view.workList()->setFocus();
    // Space and Return on the work list both emit recordSelected for the current row; the sheet is
    // closed between presses.
    QTest::keyClick(view.workList(), Qt::Key_Space);
    QCOMPARE(selected.count(), 1);
    view.sheet()->close();
    flush();
    view.workList()->setFocus();
    QTest::keyClick(view.workList(), Qt::Key_Return);
    QCOMPARE(selected.count(), 2);
    view.sheet()->close();
    flush();

    // Ctrl+S saves, Ctrl+Enter saves and hands over, from the editor.
    editor->setFocus();
    // Each shortcut saves one note: the stored count goes from 3 to 4 across the two.
    QTest::keyClick(editor, Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(editor->toPlainText(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(!model.working(), 20000);
    QCOMPARE(model.session().notes().size(), std::size_t { 3 });
    QTest::keyClicks(editor, QStringLiteral("client I"));
    QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(editor->toPlainText(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(!model.working(), 20000);
    QCOMPARE(model.session().notes().size(), std::size_t { 4 });
    // The hand-off ends either with the saved message or with text copied through the scripted
    // clipboard; either outcome passes.
    QVERIFY(model.message().startsWith(QStringLiteral("动态已保存。")) || !questions.copied.empty());

    // Enter on the focused reminder opens its record; the menu key offers
    // "标记完成" and the postponements.
    view.reminderList()->setFocus();
    QTest::keyClick(view.reminderList(), Qt::Key_Return);
    QCOMPARE(selected.count(), 3);
    QCOMPARE(view.selectedKind(), QStringLiteral("note"));
    view.sheet()->close();
    flush();
    view.reminderList()->setFocus();
    // A keyboard-reason context menu event with zero positions, as the menu key sends it,
    // delivered to the viewport where the list takes such events.
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(), QPoint());
    QCoreApplication::sendEvent(view.reminderList()->viewport(), &key);
    auto* menu = view.findChild<QMenu*>("reminderMenu");
    // The reminder menu is a child of the view named "reminderMenu"; its first action marks done.
    QVERIFY(menu);
    QCOMPARE(menu->actions().first()->text(), QStringLiteral("标记完成"));
    menu->actions().first()->trigger();
    menu->close();
    QTRY_VERIFY_WITH_TIMEOUT(!model.working(), 20000);
    QVERIFY(model.session().reminders().front()["Done"] == true);
}

namespace {

// A desk on a day with work: eight proposals waiting for confirmation and
// five reminders past their date, one of them by more than a hundred days.
fs::path busyDesk(AppFolders& folders)
{
    const fs::path workspace = folders.workspace(
        "今天", { "proposed", "proposed", "proposed", "proposed", "proposed", "proposed", "proposed", "proposed" });
    const auto ago = [](int days) { return QDate::currentDate().addDays(-days).toString(Qt::ISODate).toStdString(); };
    AppFolders::archiveReminders(workspace, "北欧厨具 Nordkök AB",
        { { "寄样品并确认收货地址", "小王", ago(123) }, { "回访报价", "小李", ago(5) }, { "确认付款条件", "小王", ago(2) },
            { "发送装箱单", "小李", ago(1) }, { "电话确认交期", "小王", ago(0) }, { "准备下季度报价", "小王", "2099-01-01" } });
    return workspace;
}

// The work rows wholly inside the page's visible area, the page scrolled to its top.
int visibleWorkRows(WorkspaceView& view)
{
    auto* scroll = view.findChild<QScrollArea*>("workspaceScroll");
    const QRect visible = scroll->viewport()->rect();
    int count = 0;
    for (int row = 0; row < view.workList()->listModel()->rowCount(); ++row) {
        const QRect rect = view.workList()->visualRect(view.workList()->listModel()->index(row));
        const QRect inViewport(view.workList()->viewport()->mapTo(scroll->viewport(), rect.topLeft()), rect.size());
        count += visible.contains(inViewport);
    }
    return count;
}

} // namespace

// "rows" is the least number of work rows fully visible; "todayShown" is how many reminders the
// "今天" band lists.
void WorkspaceViewTest::todayFirstAtWindowSizes_data()
{
    QTest::addColumn<QSize>("window");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("todayShown"); // a low window keeps "今天" shorter
    QTest::newRow("860×650") << QSize(860, 650) << 3 << 2;
    QTest::newRow("1280×860") << QSize(1280, 860) << 6 << 3;
}

void WorkspaceViewTest::todayFirstAtWindowSizes()
{
    QFETCH(QSize, window);
    QFETCH(int, rows);
    QFETCH(int, todayShown);
    AppFolders folders;
    const fs::path workspace = busyDesk(folders);
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    ContentView content(model);
    content.resize(window);
    content.show();
    QVERIFY(QTest::qWaitForWindowExposed(&content));
    refreshNow(model);
    flush();
    auto* view = content.findChild<WorkspaceView*>();
    QVERIFY(view);

    // The badge and "今天" count what needs the user: eight proposals and the
    // four reminders past their date; the one due today is listed, not counted.
    QCOMPARE(view->findChild<QLabel*>("attentionBadge")->text(), QStringLiteral("待处理 12"));
    QCOMPARE(model.session().attentionCount(), 12);
    QVERIFY(view->findChild<QWidget*>("todayBand")->isVisible());
    // The review button counts only the eight proposals.
    QCOMPARE(view->findChild<QPushButton*>("todayReview")->text(), QStringLiteral("待审核 8 项"));
    WorkListView* today = view->todayList();
    QCOMPARE(today->listModel()->rowCount(), todayShown);
    // The band is ordered most overdue first: 123 days.
    QCOMPARE(today->listModel()->item(0).status, QStringLiteral("已逾期 123 天"));
    // Five reminders are due by today, so "还有" shows the rest: at 860×650 two are listed and 3
    // remain.
    QCOMPARE(view->findChild<QPushButton*>("todayMore")->text(), QStringLiteral("还有 %1 项").arg(5 - todayShown));
    // Only the future reminder is listed below the work list.
    QCOMPARE(view->reminderList()->listModel()->rowCount(), 1); // the later one, below the list
    // The editor starts closed, leaving the height to the list.
    QVERIFY(!view->editorOpen());

    // The work list is the page's main content.
    QVERIFY2(visibleWorkRows(*view) >= rows, qPrintable(QString::number(visibleWorkRows(*view))));

    // Each reminder's due state is painted whole, clear of its texts and buttons, inside the row.
    for (int row = 0; row < today->listModel()->rowCount(); ++row) {
        const QModelIndex index = today->listModel()->index(row);
        const QRect rect = today->visualRect(index);
        const QRect status = today->statusRect(index);
        const QFont small = WorkRowDelegate::smallFont(today->font());
        // The status box must fit its whole text in the small font, so nothing is clipped.
        QVERIFY(status.width() >= QFontMetrics(small).horizontalAdvance(index.data(WorkListModel::StatusRole).toString()));
        // Left to right: text, status, postpone, button, with no overlap, and the text column
        // keeps at least 60 pixels.
        QVERIFY(today->textRect(index).right() < status.left());
        QVERIFY(status.right() < today->postponeRect(index).left());
        QVERIFY(today->postponeRect(index).right() < today->buttonRect(index).left());
        QVERIFY(rect.contains(status) && rect.contains(today->buttonRect(index)));
        QVERIFY(today->textRect(index).width() >= 60);
    }
    QCOMPARE(outside(*view), QStringList {});

    // Optional screenshots named by window size into the folder the environment variable gives.
    if (qEnvironmentVariableIsSet("CORVANTILE_SHOTS")) {
        const QString name = QStringLiteral("desk-%1x%2.png").arg(window.width()).arg(window.height());
        content.grab().save(QDir(qEnvironmentVariable("CORVANTILE_SHOTS")).filePath(name));
    }
}

void WorkspaceViewTest::postponeMovesAReminderOutOfToday()
{
    AppFolders folders;
    const fs::path workspace = busyDesk(folders);
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    WorkspaceView view(model.session());
    view.resize(1000, 900);
    view.show();
    refreshNow(model);
    flush();
    WorkListView* today = view.todayList();
    // Row 0 is the most overdue reminder; its id is kept to follow it across lists.
    const QString id = today->listModel()->item(0).id;

    // "推迟" on the most overdue one: a day from today, not from its old date.
    const QModelIndex first = today->listModel()->index(0);
    // Clicking the postpone area opens the reminder menu; the first action's date is tomorrow
    // counted from today, not from the old due date.
    QTest::mouseClick(today->viewport(), Qt::LeftButton, Qt::NoModifier, today->postponeRect(first).center());
    auto* menu = view.findChild<QMenu*>("reminderMenu");
    QVERIFY(menu);
    const QString tomorrow = QDate::currentDate().addDays(1).toString(Qt::ISODate);
    QCOMPARE(menu->actions().at(0)->text(), QStringLiteral("推迟一天（%1）").arg(tomorrow));
    // Three actions before any postponement; the take-back action appears only after one.
    QCOMPARE(menu->actions().size(), 3); // a day, a week, a chosen date: nothing to take back yet
    menu->actions().at(0)->trigger();
    menu->close();
    refreshNow(model);
    flush();
    // One fewer overdue reminder: 12 − 1 = 11.
    QCOMPARE(model.session().attentionCount(), 11);
    QCOMPARE(view.findChild<QLabel*>("attentionBadge")->text(), QStringLiteral("待处理 11"));
    // Row ids of reminders carry the "reminder:" prefix; the postponed one leaves "今天" and is
    // found in the list below.
    QCOMPARE(today->listModel()->row(QStringLiteral("reminder:") + id), -1);
    const int later = view.reminderList()->listModel()->row(QStringLiteral("reminder:") + id);
    QVERIFY(later >= 0);
    // The subtitle shows the new date and marks it as postponed with its original date.
    QVERIFY(view.reminderList()->listModel()->item(later).subtitle.startsWith(
        QStringLiteral("复核日：%1（已推迟，原定 ").arg(tomorrow)));

    // Taken back from the row's menu: overdue again, first in "今天".
    const QPoint inRow = view.reminderList()->visualRect(view.reminderList()->listModel()->index(later)).center();
    // A mouse context menu on the row; its last action, "取消推迟", restores the old date.
    QContextMenuEvent click(QContextMenuEvent::Mouse, inRow, view.reminderList()->viewport()->mapToGlobal(inRow));
    QCoreApplication::sendEvent(view.reminderList()->viewport(), &click);
    menu = view.findChild<QMenu*>("reminderMenu");
    QVERIFY(menu);
    QCOMPARE(menu->actions().last()->text(), QStringLiteral("取消推迟"));
    menu->actions().last()->trigger();
    menu->close();
    refreshNow(model);
    flush();
    // With the original date back it is again the most overdue, first in the band, and the count
    // returns to 12.
    QCOMPARE(today->listModel()->item(0).id, id);
    QCOMPARE(model.session().attentionCount(), 12);
}

// The editor starts as a single short line with the send button hidden.
void WorkspaceViewTest::editorOpensWhenUsedAndKeepsItsText()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("编辑");
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    WorkspaceView view(model.session());
    view.resize(860, 650);
    view.show();
    view.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&view));
    auto* editor = view.findChild<QPlainTextEdit*>("updateInput");
    auto* send = view.findChild<QPushButton*>("saveAndSend");
    QVERIFY(!view.editorOpen());
    QVERIFY(editor->height() < 60);
    QVERIFY(!send->isVisible());

    // Ctrl+N opens it; typed text keeps it open when the focus leaves.
    QTest::keyClick(&view, Qt::Key_N, Qt::ControlModifier);
    QVERIFY(editor->hasFocus());
    QVERIFY(view.editorOpen());
    QVERIFY(send->isVisible());
    QVERIFY(editor->height() >= 125);
    QTest::keyClicks(editor, QStringLiteral("client G"));
    // Moving focus away keeps the editor open because it still holds text.
    view.findChild<QLineEdit*>("searchField")->setFocus();
    QVERIFY(view.editorOpen());
    QCOMPARE(editor->toPlainText(), QStringLiteral("client G"));

    // Emptied and left, it is one line again; Escape in an empty editor leaves it.
    editor->setFocus();
    // Cleared, then Escape: focus leaves and the editor closes again.
    editor->clear();
    QTest::keyClick(editor, Qt::Key_Escape);
    QVERIFY(!editor->hasFocus());
    QVERIFY(!view.editorOpen());
}

// QTEST_MAIN creates the application object and runs every private slot of the class, each with
// its data rows.
QTEST_MAIN(WorkspaceViewTest)
// The workspace folder disappears while the program runs (moved or deleted
// elsewhere): within seconds, and without a refresh asked for, the page says
// where it was and offers only what can work; the typed text stays.
void WorkspaceViewTest::missingWorkspaceFolder()
{
    // One note and one request, so two rows before the folder moves.
    AppFolders folders;
    const fs::path workspace = folders.workspace("不见了", { "proposed" }, { "pending" });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    WorkspaceView view(model.session());
    view.resize(900, 700);
    view.show();
    refreshNow(model);
    auto* banner = view.findChild<QWidget*>("workspaceMissing");
    QVERIFY(banner && !banner->isVisible());
    auto* editor = view.findChild<QPlainTextEdit*>("updateInput");
    editor->setPlainText(QStringLiteral("客户确认下周付款"));
    // Text typed before the folder disappears must survive.
    QVERIFY(view.findChild<QPushButton*>("saveOnly")->isEnabled());
    QCOMPARE(rows(view).size(), 2);

    fs::path away = workspace;
    away += "-moved";
    // Renaming instead of deleting lets the test move the folder back; no refresh is asked for, so
    // the page must notice by itself within 5 seconds.
    fs::rename(workspace, away);
    QTRY_VERIFY_WITH_TIMEOUT(banner->isVisible(), 5000);
    // The banner names the path where the folder was, not where it went.
    QCOMPARE(view.findChild<QLabel*>("workspaceMissingText")->text(),
        QStringLiteral("工作区文件夹不见了：") + QString::fromStdString(workspace.string()));
    QVERIFY(view.findChild<QPushButton*>("workspaceChooseAgain")->isEnabled());
    QVERIFY(view.findChild<QPushButton*>("workspaceRetry")->isEnabled());
    QCOMPARE(editor->toPlainText(), QStringLiteral("客户确认下周付款"));
    // Saving is disabled while the folder is missing, and the list shows no rows.
    QVERIFY(!view.findChild<QPushButton*>("saveOnly")->isEnabled());
    QVERIFY(!view.findChild<QPushButton*>("saveAndSend")->isEnabled());
    QCOMPARE(rows(view), QStringList());
    QCOMPARE(model.session().connectionStatus(), QStringLiteral("未连接助手"));
    // Optional screenshot of the banner when the environment variable names a folder.
    if (const QString shots = qEnvironmentVariable("CORVANTILE_SHOTS"); !shots.isEmpty()) {
        view.grab().save(shots + "/workspace-missing.png");
    }

    // Back where it was: "重试" lists it again.
    fs::rename(away, workspace);
    // After moving it back, "重试" hides the banner; a refresh then lists the two rows again and
    // saving is enabled with the text kept.
    QTest::mouseClick(view.findChild<QPushButton*>("workspaceRetry"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!banner->isVisible(), 5000);
    refreshNow(model);
    QCOMPARE(rows(view).size(), 2);
    QVERIFY(view.findChild<QPushButton*>("saveOnly")->isEnabled());
    QCOMPARE(editor->toPlainText(), QStringLiteral("客户确认下周付款"));
}

#include "WorkspaceViewTest.moc"
