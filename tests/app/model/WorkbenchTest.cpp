// The workbench operations of the model: saving and handing over updates,
// reminders, and what a workspace change does to the lists and the refresh.
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "app/model/AppModel.h"
#include "app/model/AssistantSetup.h"
#include "app/model/ProductsController.h"
#include "app/model/WorkspaceSession.h"
#include "app/model/DisplayTimes.h"
#include "app/model/WorkList.h"
#include "core/assistant/AssistantConnection.h"
#include "core/foundation/FaultPoint.h"
#include "core/foundation/NativeError.h"
#include "tests/app/AppFixture.h"
#include "tests/support/TreeDigest.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {

// The assistant was not found, so nothing was opened.
const QString kInstructionCopied
    = QStringLiteral("指令已复制。请打开助手，在新任务按Ctrl+V粘贴并发送；收到方案或结果后，回Corvantile核对。");
// Shown when the assistant program was found and asked to start. Compare kInstructionCopied, which
// is used when nothing was found and does not claim the assistant was opened.
const QString kHandedOff = QStringLiteral(
    "指令已复制，已请求打开WorkBuddy。请在新任务按Ctrl+V粘贴并发送；收到方案或结果后，回Corvantile核对。");

// Waits up to 20 seconds for the model's background work to end, then delivers the events already
// queued. Results posted back from the worker are applied before the caller asserts on the lists
// or the message.
void settle(AppModel& model)
{
    // The QTRY macro keeps running the event loop while it polls, so the worker's results can
    // arrive. It fails the test and returns once the timeout has passed.
    QTRY_VERIFY_WITH_TIMEOUT(!model.working(), 20000);
    QCoreApplication::processEvents();
}

// Makes a file that counts as a runnable program. If it is ever run, /bin/false ends it at once
// with a failure status.
void executable(const fs::path& file)
{
    writeFile(file, "#!/bin/false\n");
    // owner_all replaces every permission with read, write and execute for the owner only. The
    // execute bit is what makes the file a program.
    fs::permissions(file, fs::perms::owner_all);
}

// Returns the NativeError message that body threw, or an empty string if body finished normally.
// Any other exception type passes through and fails the test, so an empty result means success.
QString raised(const std::function<void()>& body)
{
    try {
        body();
    } catch (const NativeError& error) {
        return QString::fromStdString(error.message());
    }
    return QString();
}

} // namespace

// Each private slot is one QtTest case. A slot ending in _data runs first and feeds rows to the
// slot of the same name. Q_OBJECT is needed for the moc output included at the end of the file.
class WorkbenchTest : public QObject {
    Q_OBJECT

private slots:
    void withoutWorkspace();
    void saveKeepsTheWordsAndReloadsNotes();
    void saveSucceedsBesideAnUnreadableNote();
    void listFollowsRecordsByIdentifier_data();
    void listFollowsRecordsByIdentifier();
    void shortTimes_data();
    void shortTimes();
    void dueMarks_data();
    void dueMarks();
    void overdueRemindersFirst();
    void storeRefusalIsRaisedAndNothingSaved();
    void sendNoteHandsTheNoteOver();
    void decisionHandoff();
    void copyingTheConnection();
    void completingReminders();
    void workspaceChangeEmptiesListsAndDropsTheOldRefresh();
    void eachListLoadsOnItsOwn();
    void recoveryOncePerWorkspace();
    void recordsWrittenElsewhereAppearWithoutATimer();
    void assistantPresenceAloneIsNoReasonToRefresh();
    void remindersAndBadgeStayWholeWhileRecordsSettle();
};

// Built without the workspace argument, so no workspace is chosen.
void WorkbenchTest::withoutWorkspace()
{
    AppFolders folders;
    ScriptedQuestions questions;
    AppModel model(folders.environment(), questions);
    // save and sendNote refuse with different sentences: one asks to choose a workspace, the other
    // to prepare one.
    QCOMPARE(raised([&] { model.session().save(QStringLiteral("客户来电")); }), QStringLiteral("请先选择客户工作区"));
    QCOMPARE(raised([&] { model.session().sendNote(QStringLiteral("客户来电")); }), QStringLiteral("请先准备工作区"));
    // Ticking off without a workspace only refreshes, which has nothing to do.
    model.session().completeReminder(QStringLiteral("x"));
    // An empty message shows the tick-off reported nothing.
    QCOMPARE(model.message(), QString());
}

// The workspace starts with one note in the saved state.
void WorkbenchTest::saveKeepsTheWordsAndReloadsNotes()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("保存", { "saved" });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    // The surrounding spaces and the trailing newline are dropped before storing, as the Text
    // check below shows.
    const QString id = model.session().save(QStringLiteral("  客户B确认样品已收到\n"));
    QCOMPARE(model.message(),
        QStringLiteral("已保存到本地，原话保留。点击“交给助手整理”，在 WorkBuddy 粘贴并发送；收到方案后回这里确认。"));
    // The list reloads on the worker, not inside save().
    settle(model);
    // Two notes: the seeded one plus the new one. The new one is listed first.
    QCOMPARE(model.session().notes().size(), std::size_t { 2 });
    QCOMPARE(QString::fromStdString(model.session().notes().front().Id), id);
    QCOMPARE(QString::fromStdString(model.session().notes().front().Text), QStringLiteral("客户B确认样品已收到"));
    QCOMPARE(QString::fromStdString(model.session().notes().front().Status), QStringLiteral("saved"));
    // Saving alone never talks to the assistant.
    QVERIFY(questions.copied.empty());
    // No .workbuddy folder in the home folder means no assistant connection was written.
    QVERIFY(!fs::exists(folders.home() / ".workbuddy"));
}

// Only one file is unreadable, and saving must not fail because of it.
void WorkbenchTest::saveSucceedsBesideAnUnreadableNote()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("半同步", { "saved" });
    // A note written by a newer version sits in the folder.
    writeFile(workspace / ".corvantile/customer-inbox/notes/eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.json",
        jsonData(Record { { "Schema", 2 }, { "Revision", 1 }, { "Id", "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee" },
            { "Text", "新版本" }, { "CreatedAt", "" }, { "UpdatedAt", "" }, { "Status", "saved" },
            { "Clarification", "" }, { "LastError", "" }, { "DecisionFeedback", "" } }));
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    QString id;
    // An empty string from raised means save threw nothing.
    QCOMPARE(raised([&] { id = model.session().save(QStringLiteral("客户G确认付款")); }), QString());
    QCOMPARE(model.message(),
        QStringLiteral("已保存到本地，原话保留。点击“交给助手整理”，在 WorkBuddy 粘贴并发送；收到方案后回这里确认。"));
    // A note is stored as its id plus .json in the notes folder.
    QVERIFY(fs::exists(workspace / ".corvantile/customer-inbox/notes" / (id.toStdString() + ".json")));
    // The other notes and the new one are listed; one line names the file
    // left out and why.
    settle(model);
    // Two notes: the seeded note and the new one. The schema-2 file is not counted.
    QCOMPARE(model.session().notes().size(), std::size_t { 2 });
    QCOMPARE(QString::fromStdString(model.session().notes().front().Id), id);
    QCOMPARE(model.message(),
        QStringLiteral("动态格式需要检查：.corvantile/customer-inbox/notes/eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.json"));
    // Moved away, the line goes with it.
    fs::remove(workspace / ".corvantile/customer-inbox/notes/eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.json");
    // After the file is removed, a plain refresh is enough to clear the line it caused.
    model.session().refresh();
    settle(model);
    QCOMPARE(model.message(), QString());
}

namespace {

// "kind:id=title|status" → an item.
std::vector<WorkItem> items(const QStringList& rows)
{
    std::vector<WorkItem> result;
    for (const QString& row : rows) {
        const QString key = row.section('=', 0, 0);
        const QString rest = row.section('=', 1);
        result.push_back(WorkItem { key.section(':', 0, 0), key.section(':', 1), rest.section('|', 0, 0), QString(),
            rest.section('|', 1) });
    }
    return result;
}

} // namespace

// Each row gives the list before and after one update. It also gives how many rowsInserted,
// rowsRemoved, rowsMoved and dataChanged signals that update must emit.
void WorkbenchTest::listFollowsRecordsByIdentifier_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<int>("inserted");
    QTest::addColumn<int>("removed");
    QTest::addColumn<int>("moved");
    QTest::addColumn<int>("changed");
    // a, b and d are notes and c is a ticket. Rows differ only by key, title and status.
    const QString a = "note:a=客户A|待确认归档", b = "note:b=客户B|待确认归档", c = "ticket:c=报价|待我审核",
                  d = "note:d=客户D|待补充";
    QTest::newRow("unchanged") << QStringList { a, b } << QStringList { a, b } << 0 << 0 << 0 << 0;
    QTest::newRow("insert at the top") << QStringList { a, b } << QStringList { d, a, b } << 1 << 0 << 0 << 0;
    QTest::newRow("insert in the middle") << QStringList { a, b } << QStringList { a, c, b } << 1 << 0 << 0 << 0;
    QTest::newRow("remove") << QStringList { a, c, b } << QStringList { a, b } << 0 << 1 << 0 << 0;
    // Three adjacent rows go in a single rowsRemoved signal.
    QTest::newRow("remove all") << QStringList { a, c, b } << QStringList {} << 0 << 1 << 0 << 0;
    QTest::newRow("status changed") << QStringList { a, b } << QStringList { a, "note:b=客户B|已归档" } << 0 << 0
                                    << 0 << 1;
    // c goes from the end to the top: one move and nothing else.
    QTest::newRow("newest moves up") << QStringList { a, b, c } << QStringList { c, a, b } << 0 << 0 << 1 << 0;
    QTest::newRow("moved and changed") << QStringList { a, b } << QStringList { "note:b=客户B|需检查", a } << 0 << 0
                                       << 1 << 1;
    // The key includes the kind, so "note:x" and "ticket:x" are different rows. The change counts
    // as one removal plus one insertion, not a change.
    QTest::newRow("same id, other kind") << QStringList { "note:x=甲|待补充" } << QStringList { "ticket:x=甲|待我审核" }
                                         << 1 << 1 << 0 << 0;
    // Worked through: d is inserted and b is removed. c then moves above a, and a's status
    // changes. That is one signal of each kind.
    QTest::newRow("everything at once") << QStringList { a, b, c } << QStringList { d, c, "note:a=客户A|已归档" } << 1
                                        << 1 << 1 << 1;
}

void WorkbenchTest::listFollowsRecordsByIdentifier()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    WorkListModel model;
    // Checks the model's internal consistency after every signal and reports any breach as a
    // QtTest failure.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.update(items(before));
    // Persistent indexes are taken before the update. This lets the loop below check that each
    // surviving row still follows its own key.
    std::vector<std::pair<QString, QPersistentModelIndex>> kept;
    for (int row = 0; row < model.rowCount(); ++row)
        kept.emplace_back(model.item(row).key(), QPersistentModelIndex(model.index(row)));
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // The update must never fall back to a full reset, which would lose the view's current row and
    // selection.
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    model.update(items(after));
    // The contents after the update must equal the new list exactly, in the same order.
    QVERIFY(model.items() == items(after));
    QTEST(static_cast<int>(inserted.count()), "inserted");
    QTEST(static_cast<int>(removed.count()), "removed");
    QTEST(static_cast<int>(moved.count()), "moved");
    QTEST(static_cast<int>(changed.count()), "changed");
    QCOMPARE(reset.count(), 0);
    // A row that stayed is still the same row for the view (current row,
    // selection and accessibility follow it).
    for (const auto& [key, index] : kept) {
        // row returns a negative number for a key that is gone. The persistent index for that row
        // must then have become invalid.
        if (model.row(key) >= 0) {
            QVERIFY(index.isValid());
            QCOMPARE(model.item(index.row()).key(), key);
        } else {
            QVERIFY(!index.isValid());
        }
    }
}

// Times are shown in local time as month, day and minutes. The year is added only when the local
// date's year differs from now's. Any input that is not a complete UTC stamp comes back unchanged.
void WorkbenchTest::shortTimes_data()
{
    QTest::addColumn<QString>("stamp");
    QTest::addColumn<QString>("shown");
    QTest::newRow("this year") << "2026-12-15T11:45:00.000Z" << "12月15日 19:45";
    // 16:05:09.120Z plus 8 hours is 00:05 on March 2. Seconds and milliseconds are dropped.
    QTest::newRow("into the next day locally") << "2026-03-01T16:05:09.120Z" << "3月2日 00:05";
    QTest::newRow("another year") << "2025-12-15T11:45:00.000Z" << "2025年12月15日 19:45";
    // 20:00Z on Dec 31 is 04:00 on 2027-01-01 in UTC+8. Its year differs from 2026, so the year is
    // shown.
    QTest::newRow("next year locally") << "2026-12-31T20:00:00.000Z" << "2027年1月1日 04:00";
    QTest::newRow("malformed") << "昨天下午" << "昨天下午";
    QTest::newRow("no zone") << "2026-12-15T11:45:00" << "2026-12-15T11:45:00";
    QTest::newRow("impossible date") << "2026-02-30T11:45:00.000Z" << "2026-02-30T11:45:00.000Z";
    QTest::newRow("empty") << "" << "";
}

void WorkbenchTest::shortTimes()
{
    QFETCH(QString, stamp);
    // "Now" is fixed, so the expected strings do not depend on the day the test runs.
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-12-15T12:00:00.000Z"), Qt::ISODateWithMs);
    // A fixed UTC+8 offset keeps the result independent of the machine's zone.
    const QTimeZone beijing(8 * 3600);
    QTEST(display::shortTime(stamp, now, beijing), "shown");
}

// Today is fixed at 2026-12-15. Past dates count whole days overdue, and today's date reads as due
// today. Future, empty or unparseable values get no text and zero days.
void WorkbenchTest::dueMarks_data()
{
    QTest::addColumn<QString>("due");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("overdue");
    QTest::newRow("past") << "2026-12-10" << "已逾期 5 天" << 5;
    QTest::newRow("yesterday") << "2026-12-14" << "已逾期 1 天" << 1;
    // From 2025-12-15 to 2026-12-15 is 365 days, since 2026 has no Feb 29.
    QTest::newRow("last year") << "2025-12-15" << "已逾期 365 天" << 365;
    QTest::newRow("today") << "2026-12-15" << "今天到期" << 0;
    // A time part is accepted, and only the date is compared.
    QTest::newRow("today with a time") << "2026-12-15T09:00:00Z" << "今天到期" << 0;
    QTest::newRow("future") << "2026-12-20" << "" << 0;
    QTest::newRow("empty") << "" << "" << 0;
    QTest::newRow("words") << "下周三" << "" << 0;
    QTest::newRow("impossible date") << "2026-13-01" << "" << 0;
    // Trailing text makes the whole value unparseable rather than being ignored.
    QTest::newRow("date glued to text") << "2026-12-10号" << "" << 0;
}

void WorkbenchTest::dueMarks()
{
    QFETCH(QString, due);
    const display::DueMark mark = display::dueMark(due, QDate(2026, 12, 15));
    QTEST(mark.text, "text");
    QTEST(mark.overdueDays, "overdue");
}

// Overdue reminders come first. The undone rest follow in the order given, so "today" stays last
// even though it is due today. The reminder marked done is left out.
void WorkbenchTest::overdueRemindersFirst()
{
    // Done defaults to false, so only the "done" entry is finished.
    auto reminder = [](const char* id, const char* due, bool done = false) {
        return Record { { "Id", id }, { "Customer", "甲" }, { "Title", id }, { "Due", due }, { "Owner", "我" },
            { "Done", done } };
    };
    const std::vector<Record> reminders { reminder("later", "2026-12-20"), reminder("due", ""),
        reminder("today", "2026-12-15"), reminder("week", "2026-12-08"), reminder("done", "2026-12-01", true),
        reminder("day", "2026-12-14") };
    QStringList order;
    for (const WorkItem& item : reminderItems(reminders, QDate(2026, 12, 15)))
        order << item.id + "|" + item.status;
    QCOMPARE(order,
        (QStringList { "week|已逾期 7 天", "day|已逾期 1 天", "later|", "due|", "today|今天到期" }));
}

// Text of only whitespace is refused by both sendNote and save. The notes folder digest stays
// unchanged and nothing reaches the clipboard.
void WorkbenchTest::storeRefusalIsRaisedAndNothingSaved()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("拒绝");
    ScriptedQuestions questions;
    AppModel model(folders.bundledEnvironment({ "--native-smoke-workspace", q(workspace) }), questions);
    const auto before = treeDigest(workspace / ".corvantile/customer-inbox/notes");
    QVERIFY(!raised([&] { model.session().sendNote(QStringLiteral(" \n\t ")); }).isEmpty());
    QVERIFY(!raised([&] { model.session().save(QStringLiteral("   ")); }).isEmpty());
    QCOMPARE(treeDigest(workspace / ".corvantile/customer-inbox/notes"), before);
    QVERIFY(questions.copied.empty());
}

void WorkbenchTest::sendNoteHandsTheNoteOver()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("交给助手");
    // Placed under an application bundle path inside the test root. The line below makes that
    // folder the only place searched.
    executable(folders.root() / "apps/WorkBuddy.app/Contents/MacOS/WorkBuddy");
    AppEnvironment environment = folders.bundledEnvironment({ "--native-smoke-workspace", q(workspace) });
    environment.applicationFolders = std::vector<fs::path> { folders.root() / "apps" };
    ScriptedQuestions questions;
    AppModel model(environment, questions);

    // sendNote saves the note and hands it over in one step, so the handed-over message is shown.
    model.session().sendNote(QStringLiteral("客户C要求下周前报价"));
    QCOMPARE(model.message(), kHandedOff);
    settle(model);
    // The workspace was created without notes, so the single note is the one just sent.
    QCOMPARE(model.session().notes().size(), std::size_t { 1 });
    const std::string id = model.session().notes().front().Id;
    QCOMPARE(questions.copied.size(), std::size_t { 1 });
    // The copied text is exactly the handoff instruction for this note id and workspace path.
    QCOMPARE(questions.copied[0],
        QString::fromStdString(AssistantConnection::handoff(id, model.session().workspacePath().toStdString())));
    QCOMPARE(questions.started.size(), std::size_t { 1 });
    QCOMPARE(questions.started[0].first, q(folders.root() / "apps/WorkBuddy.app/Contents/MacOS/WorkBuddy"));
    // The connection points at this workspace; the skill is installed.
    const Record config = jsonRecord(readFile(folders.home() / ".workbuddy/mcp.json"));
    // The third argument of the configured server points at this workspace's path.
    QVERIFY(config["mcpServers"]["corvantile-customer-inbox"]["args"][2] == workspace.string());
    QVERIFY(fs::is_directory(folders.home() / ".workbuddy/skills/corvantile-trade-workbench"));

    // Not found anywhere and the panel cancelled: still handed over, nothing
    // started, and the message does not claim the assistant was opened.
    environment.applicationFolders = std::vector<fs::path> {};
    ScriptedQuestions second;
    AppModel again(environment, second);
    // A note id with an empty ticket id hands over the note.
    again.assistant().handoff(QString::fromStdString(id), QString());
    QCOMPARE(again.message(), kInstructionCopied);
    QCOMPARE(second.copied.size(), std::size_t { 1 });
    QVERIFY(second.started.empty());
    // Both models wait until their work is done before they are destroyed at the end of the scope.
    settle(model);
    settle(again);
}

void WorkbenchTest::decisionHandoff()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("工单");
    ScriptedQuestions questions;
    AppModel model(folders.bundledEnvironment({ "--native-smoke-workspace", q(workspace) }), questions);
    const QString ticket = QStringLiteral("0123456789abcdef0123456789abcdef");
    // An empty note id with a ticket id selects the decision handoff instead of the note handoff.
    model.assistant().handoff(QString(), ticket);
    QCOMPARE(questions.copied.size(), std::size_t { 1 });
    QCOMPARE(questions.copied[0],
        QString::fromStdString(AssistantConnection::decisionHandoff(ticket.toStdString(), workspace.string())));
    settle(model);
}

void WorkbenchTest::copyingTheConnection()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("连接配置");
    ScriptedQuestions questions;
    AppModel model(folders.bundledEnvironment({ "--native-smoke-workspace", q(workspace) }), questions);
    model.assistant().copyConnection();
    QCOMPARE(model.message(), QStringLiteral("连接配置已复制，可粘贴到任何支持 MCP 的助手。"));
    QCOMPARE(questions.copied.size(), std::size_t { 1 });
    // Exactly the entry written into the assistant's configuration.
    const Record copied = jsonRecord(questions.copied[0].toStdString());
    const Record config = jsonRecord(readFile(folders.home() / ".workbuddy/mcp.json"));
    // The copied JSON equals the mcpServers object in mcp.json, wrapped under the same key.
    QVERIFY(copied == (Record { { "mcpServers", config["mcpServers"] } }));
    QVERIFY(copied["mcpServers"]["corvantile-customer-inbox"]["env"].contains("CORVANTILE_CONNECTION_ID"));
    settle(model);

    // Without a workspace: the setup's refusal, nothing copied.
    ScriptedQuestions none;
    // No workspace argument, so the connection setup refuses.
    AppModel empty(folders.environment(), none);
    empty.assistant().copyConnection();
    QCOMPARE(empty.message(), QStringLiteral("请先创建或选择工作区"));
    QVERIFY(none.copied.empty());
}

void WorkbenchTest::completingReminders()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("提醒");
    // Two reminders for one customer, the second with an empty due date.
    AppFolders::archiveReminders(workspace, "客户甲", { { "寄样品", "小王", "2026-12-20" }, { "回访", "小李", "" } });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    bool refreshed = false;
    // The callback runs when this refresh completes, which gives a wait condition tied to this
    // refresh alone.
    model.session().refresh([&] { refreshed = true; });
    QTRY_VERIFY_WITH_TIMEOUT(refreshed, 20000);
    QCOMPARE(model.session().reminders().size(), std::size_t { 2 });
    const QString first = QString::fromStdString(string(model.session().reminders()[0], "Id"));

    // Completing goes through the store and then refreshes. After settling, only the first
    // reminder is Done.
    model.session().completeReminder(first);
    settle(model);
    QVERIFY(model.session().reminders()[0]["Done"] == true);
    QVERIFY(model.session().reminders()[1]["Done"] == false);

    // A reminder that no longer exists: the store's refusal, and no refresh.
    const auto listed = model.session().reminders();
    model.session().completeReminder(QStringLiteral("gone:gone:0"));
    QCOMPARE(model.message(), QStringLiteral("提醒已变化，请刷新"));
    // Checked without settling. working() being false right after the call shows no refresh was
    // started.
    QVERIFY(!model.working());
    QVERIFY(model.session().reminders() == listed);
}

void WorkbenchTest::workspaceChangeEmptiesListsAndDropsTheOldRefresh()
{
    AppFolders folders;
    // One proposed note, one note needing clarification and one pending ticket. Together they make
    // the attention count of 3 below.
    const fs::path before = folders.workspace("之前", { "proposed", "clarify" }, { "pending" });
    const fs::path after = folders.workspace("之后", { "saved" });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(before) }), questions);
    bool loaded = false;
    model.session().refresh([&] { loaded = true; });
    QTRY_VERIFY_WITH_TIMEOUT(loaded, 20000);
    QCOMPARE(model.session().attentionCount(), 3);

    // A refresh of the old workspace is still running when the new one is set.
    model.session().refresh();
    QVERIFY(model.working());
    model.session().setWorkspace(after);
    // Nothing of the previous workspace is shown under the new path.
    QCOMPARE(model.session().workspacePath(), q(after));
    // All lists and the badge are emptied at once, before any work for the new workspace finishes.
    QVERIFY(model.session().notes().empty());
    QVERIFY(model.session().tickets().empty());
    QVERIFY(model.session().reminders().empty());
    QCOMPARE(model.session().attentionCount(), 0);
    settle(model);
    // After settling, the lists hold the new workspace's single saved note and no tickets. The old
    // refresh's results were not applied.
    QCOMPARE(model.session().notes().size(), std::size_t { 1 });
    QCOMPARE(QString::fromStdString(model.session().notes().front().Status), QStringLiteral("saved"));
    QVERIFY(model.session().tickets().empty());
    // Recovery has run for the newly set workspace.
    QCOMPARE(QString::fromStdString(model.session().recoveredWorkspace()), q(after));
}

void WorkbenchTest::eachListLoadsOnItsOwn()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("坏记录", { "saved" }, { "pending" });
    AppFolders::archiveReminders(workspace, "甲", { { { "寄样", "我", "2026-12-20" } } });
    // One note file the store refuses to read.
    writeFile(workspace / ".corvantile/customer-inbox/notes/ffffffffffffffffffffffffffffffff.json", "{\"Id\": 3}");
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    bool loaded = false;
    model.session().refresh([&] { loaded = true; });
    QTRY_VERIFY_WITH_TIMEOUT(loaded, 20000);
    // The decision requests, the reminders and the readable note still load;
    // the unreadable file is named.
    QCOMPARE(model.session().tickets().size(), std::size_t { 1 });
    QCOMPARE(model.session().reminders().size(), std::size_t { 1 });
    // The workspace's saved note plus the note the reminder archive left.
    QCOMPARE(model.session().notes().size(), std::size_t { 2 }); // the saved one and the archived one
    QVERIFY(model.message().contains(QStringLiteral("ffffffffffffffffffffffffffffffff.json")));

    // Mended: the next refresh that succeeds takes its own error away...
    fs::remove(workspace / ".corvantile/customer-inbox/notes/ffffffffffffffffffffffffffffffff.json");
    loaded = false;
    model.session().refresh([&] { loaded = true; });
    QTRY_VERIFY_WITH_TIMEOUT(loaded, 20000);
    QVERIFY(!model.session().notes().empty());
    QCOMPARE(model.message(), QString());

    // ...but never a message something else showed after it.
    writeFile(workspace / ".corvantile/customer-inbox/notes/ffffffffffffffffffffffffffffffff.json", "{\"Id\": 3}");
    loaded = false;
    model.session().refresh([&] { loaded = true; });
    QTRY_VERIFY_WITH_TIMEOUT(loaded, 20000);
    QVERIFY(!model.message().isEmpty());
    // copyConnection replaces the refresh's error with its own message. The next successful
    // refresh must leave that message alone.
    model.assistant().copyConnection();
    const QString shown = model.message();
    fs::remove(workspace / ".corvantile/customer-inbox/notes/ffffffffffffffffffffffffffffffff.json");
    loaded = false;
    model.session().refresh([&] { loaded = true; });
    QTRY_VERIFY_WITH_TIMEOUT(loaded, 20000);
    QCOMPARE(model.message(), shown);
}

void WorkbenchTest::recoveryOncePerWorkspace()
{
    AppFolders folders;
    const fs::path first = folders.workspace("第一");
    const fs::path second = folders.workspace("第二");
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(first) }), questions);
    model.session().refresh();
    settle(model);
    // The first refresh recorded this workspace as recovered.
    QCOMPARE(QString::fromStdString(model.session().recoveredWorkspace()), q(first));

    // An interrupted archive appears: recovery would mark its note failed.
    const std::string noteID = string(BusinessStore(first).add("客户来电"), "Id");
    const std::string receiptID = "0123456789abcdef0123456789abcdef";
    // A receipt still in the prepared state for an apply on this note. Recovery treats it as an
    // interrupted archive.
    writeFile(first / ".corvantile/customer-inbox/receipts" / (receiptID + ".json"),
        jsonData(Record { { "Id", receiptID }, { "NoteId", noteID }, { "ProposalId", "" },
            { "At", "2026-12-01T08:00:00.000Z" }, { "Status", "prepared" }, { "Error", "" }, { "Operation", "apply" },
            { "ParentReceiptId", "" }, { "Writes", Json::array() } }));
    // Reads the note's status straight from disk, not from the model's list.
    auto status = [&] { return string(BusinessStore(first).note(noteID), "Status"); };
    // While the workspace stays current, refreshes do not run it again.
    model.session().refresh();
    settle(model);
    // The same workspace stays current, so recovery does not run again and the note stays saved.
    QCOMPARE(status(), std::string("saved"));

    // Another workspace, then this one again: the first refresh recovers.
    model.session().setWorkspace(second);
    settle(model);
    QCOMPARE(QString::fromStdString(model.session().recoveredWorkspace()), q(second));
    model.session().setWorkspace(first);
    settle(model);
    // Coming back to the workspace counts as new, so its first refresh recovers and marks the note
    // failed.
    QCOMPARE(status(), std::string("failed"));
    QCOMPARE(QString::fromStdString(model.session().notes().front().Status), QStringLiteral("failed"));
}

void WorkbenchTest::recordsWrittenElsewhereAppearWithoutATimer()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("监视", { "saved" });
    const fs::path other = folders.workspace("另一个");
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    model.session().refresh();
    settle(model);
    QCOMPARE(model.session().notes().size(), std::size_t { 1 });
    // The assistant stores a proposal and a decision request through its own
    // process; nobody asks the model to refresh.
    folders.workspace("监视", { "saved", "proposed" }, { "pending" });
    QTRY_COMPARE_WITH_TIMEOUT(model.session().notes().size(), std::size_t { 2 }, 10000);
    // Proposed note plus pending ticket. The saved note adds nothing to the badge.
    QTRY_COMPARE_WITH_TIMEOUT(model.session().attentionCount(), 2, 10000);

    // After a change of workspace, the old one's folders no longer count.
    model.session().setWorkspace(other);
    settle(model);
    // Writes to the old workspace after the switch. The short wait gives any stray change notice
    // time to arrive before the check.
    folders.workspace("监视", { "saved", "proposed", "clarify" });
    QTest::qWait(300);
    settle(model);
    QVERIFY(model.session().notes().empty());
}

// The bridge renews its presence in the inbox folder while it serves; a
// hundred renewals cost no refresh, while a record written beside them does.
void WorkbenchTest::assistantPresenceAloneIsNoReasonToRefresh()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("在线", { "saved" });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    model.session().refresh();
    settle(model);
    // The inbox folder is among those being watched.
    QVERIFY(model.session().watchedFolders().contains(q(workspace / ".corvantile/customer-inbox")));
    // What the first refresh itself wrote has been followed by now.
    QTest::qWait(400);
    settle(model);
    // refreshes() counts completed refreshes. Later checks compare against this baseline.
    const int before = model.session().refreshes();
    const LocalStore store(workspace);
    for (int i = 0; i < 100; ++i) {
        // Each write changes the content through its Request number, so every write is a real
        // change to the presence file.
        store.write(".corvantile/customer-inbox/assistant-presence.json",
            jsonData(Record { { "ConnectionId", std::string(32, 'a') }, { "Request", i } }), false);
        QCoreApplication::processEvents();
    }
    QTest::qWait(400);
    settle(model);
    // A hundred presence writes caused no refresh.
    QCOMPARE(model.session().refreshes(), before);

    // A different file in the same folder does trigger a refresh within five seconds.
    store.write(".corvantile/customer-inbox/completed-actions.json", "{}");
    QTRY_VERIFY_WITH_TIMEOUT(model.session().refreshes() > before, 5000);
}

namespace {

// Holds a settling run after its first move until released.
struct SettlingPause {
    // Guards both flags. changed wakes the test when paused is set, and wakes the settling thread
    // when released is set.
    std::mutex mutex;
    std::condition_variable changed;
    bool paused = false;
    bool released = false;
};
// A plain global, because the fault hook is a free function that receives only the step name.
SettlingPause* g_pause = nullptr;

void holdAfterFirstMove(std::string_view step)
{
    // Every other step, and every step while no pause is installed, passes through untouched.
    if (step != "settle.moved" || !g_pause) {
        return;
    }
    std::unique_lock lock(g_pause->mutex);
    // Only the first move is held. Once paused is true, later moves go on without waiting.
    if (g_pause->paused) {
        return;
    }
    g_pause->paused = true;
    g_pause->changed.notify_all();
    // Blocks the settling thread until the test sets released. The predicate guards against
    // spurious wakeups.
    g_pause->changed.wait(lock, [] { return g_pause->released; });
}

} // namespace

void WorkbenchTest::remindersAndBadgeStayWholeWhileRecordsSettle()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("整理中");
    for (int i = 0; i < 3; ++i) {
        // Three reminders with due dates 2020-01-01 to 2020-01-03.
        AppFolders::archiveReminders(workspace, "客户甲", { { "寄样品" + std::to_string(i), "小王", "2020-01-0" + std::to_string(i + 1) } });
    }
    // Notes rejected long ago, which settling moves to the yearly archive.
    for (int i = 0; i < 6; ++i) {
        // 31 'e' characters plus one digit, giving a 32-character id.
        const std::string id = std::string(31, 'e') + std::to_string(i);
        writeFile(workspace / ".corvantile/customer-inbox/notes" / (id + ".json"),
            jsonData(Record { { "Schema", 1 }, { "Revision", 1 }, { "Id", id }, { "Text", "旧动态" },
                { "Status", "rejected" }, { "CreatedAt", "2020-03-01T08:00:00.000Z" },
                { "UpdatedAt", "2020-03-01T08:00:00.000Z" }, { "Clarification", "" }, { "LastError", "" },
                { "DecisionFeedback", "" }, { "Proposal", nullptr }, { "Receipt", nullptr } }));
    }
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    // Refreshes and returns the multiset of reminder ids together with the attention count.
    // Comparing these shows nothing vanished or doubled.
    const auto listed = [&] {
        bool refreshed = false;
        model.session().refresh([&] { refreshed = true; });
        // QTRY_VERIFY returns from the enclosing function on failure. Wrapping it in a void lambda
        // lets it compile inside this pair-returning lambda; a failure then leaves only the inner
        // lambda.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(refreshed, 20000); }();
        std::multiset<std::string> ids;
        for (const auto& reminder : model.session().reminders()) {
            ids.insert(string(reminder, "Id"));
        }
        return std::pair { ids, model.session().attentionCount() };
    };
    const auto before = listed();
    QCOMPARE(before.first.size(), std::size_t { 3 });

    // Another process settles (the bridge does it too); held between two moves.
    SettlingPause pause;
    g_pause = &pause;
    // The hook is called with step names. holdAfterFirstMove reacts only to the move step of
    // settling.
    setFaultHook(holdAfterFirstMove);
    // Settling runs on its own thread so it can stay blocked while the test lists on this one.
    std::thread settling([&] { BusinessStore(workspace).settle(); });
    bool paused = false;
    {
        std::unique_lock lock(pause.mutex);
        // The result is kept and asserted only after the thread is joined. Returning from a failed
        // check earlier would destroy a joinable std::thread, which terminates the program.
        paused = pause.changed.wait_for(lock, std::chrono::seconds(20), [&] { return pause.paused; });
    }
    // Listed while settling is held between its first and second move.
    const auto during = listed();
    {
        // released is set under the lock, then waiters are notified. The settling thread's
        // predicate cannot miss the change.
        std::lock_guard lock(pause.mutex);
        pause.released = true;
    }
    pause.changed.notify_all();
    settling.join();
    // The hook is removed before the pause object goes out of scope, so no later step can reach a
    // dangling pointer.
    setFaultHook(nullptr);
    g_pause = nullptr;
    const auto after = listed();

    QVERIFY(paused);
    QVERIFY(during.first == before.first);
    QCOMPARE(during.second, before.second);
    QVERIFY(after.first == before.first);
    QCOMPARE(after.second, before.second);
    // The yearly archive folder exists, which shows settling actually moved notes.
    QVERIFY(fs::exists(workspace / ".corvantile/archive/2020/notes"));
}

// Creates a QCoreApplication without a GUI and runs every private slot as a test.
QTEST_GUILESS_MAIN(WorkbenchTest)
#include "WorkbenchTest.moc"
