// The workbench operations of the model: saving and handing over updates,
// reminders, and what a workspace change does to the lists and the refresh.
#include <QTest>

#include "app/model/AppModel.h"
#include "core/assistant/AssistantConnection.h"
#include "core/foundation/NativeError.h"
#include "tests/app/AppFixture.h"
#include "tests/support/TreeDigest.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {

const QString kHandedOff = QStringLiteral(
    "指令已复制，已请求打开WorkBuddy。请在新任务按Ctrl+V粘贴并发送；收到方案或结果后，回Corvantile核对。");

void settle(AppModel& model)
{
    QTRY_VERIFY_WITH_TIMEOUT(!model.working(), 20000);
    QCoreApplication::processEvents();
}

void executable(const fs::path& file)
{
    writeFile(file, "#!/bin/false\n");
    fs::permissions(file, fs::perms::owner_all);
}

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

class WorkbenchTest : public QObject {
    Q_OBJECT

private slots:
    void withoutWorkspace();
    void saveKeepsTheWordsAndReloadsNotes();
    void storeRefusalIsRaisedAndNothingSaved();
    void sendNoteHandsTheNoteOver();
    void decisionHandoff();
    void copyingTheConnection();
    void completingReminders();
    void workspaceChangeEmptiesListsAndDropsTheOldRefresh();
    void eachListLoadsOnItsOwn();
    void recoveryOncePerWorkspace();
    void recordsWrittenElsewhereAppearWithoutATimer();
};

void WorkbenchTest::withoutWorkspace()
{
    AppFolders folders;
    ScriptedQuestions questions;
    AppModel model(folders.environment(), questions);
    QCOMPARE(raised([&] { model.save(QStringLiteral("客户来电")); }), QStringLiteral("请先选择客户工作区"));
    QCOMPARE(raised([&] { model.sendNote(QStringLiteral("客户来电")); }), QStringLiteral("请先准备工作区"));
    // Ticking off without a workspace only refreshes, which has nothing to do.
    model.completeReminder(QStringLiteral("x"));
    QCOMPARE(model.message(), QString());
}

void WorkbenchTest::saveKeepsTheWordsAndReloadsNotes()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("保存", { "saved" });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    model.save(QStringLiteral("  客户B确认样品已收到\n"));
    QCOMPARE(model.message(),
        QStringLiteral("已保存到本地，原话保留。点击“交给助手整理”，在 WorkBuddy 粘贴并发送；收到方案后回这里确认。"));
    QCOMPARE(model.notes().size(), std::size_t { 2 });
    QCOMPARE(QString::fromStdString(model.notes().front().Text), QStringLiteral("客户B确认样品已收到"));
    QCOMPARE(QString::fromStdString(model.notes().front().Status), QStringLiteral("saved"));
    // Saving alone never talks to the assistant.
    QVERIFY(questions.copied.empty());
    QVERIFY(!fs::exists(folders.home() / ".workbuddy"));
}

void WorkbenchTest::storeRefusalIsRaisedAndNothingSaved()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("拒绝");
    ScriptedQuestions questions;
    AppModel model(folders.bundledEnvironment({ "--native-smoke-workspace", q(workspace) }), questions);
    const auto before = treeDigest(workspace / ".corvantile/customer-inbox/notes");
    QVERIFY(!raised([&] { model.sendNote(QStringLiteral(" \n\t ")); }).isEmpty());
    QVERIFY(!raised([&] { model.save(QStringLiteral("   ")); }).isEmpty());
    QCOMPARE(treeDigest(workspace / ".corvantile/customer-inbox/notes"), before);
    QVERIFY(questions.copied.empty());
}

void WorkbenchTest::sendNoteHandsTheNoteOver()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("交给助手");
    executable(folders.root() / "apps/WorkBuddy.app/Contents/MacOS/WorkBuddy");
    AppEnvironment environment = folders.bundledEnvironment({ "--native-smoke-workspace", q(workspace) });
    environment.applicationFolders = std::vector<fs::path> { folders.root() / "apps" };
    ScriptedQuestions questions;
    AppModel model(environment, questions);

    model.sendNote(QStringLiteral("客户C要求下周前报价"));
    QCOMPARE(model.message(), kHandedOff);
    settle(model);
    QCOMPARE(model.notes().size(), std::size_t { 1 });
    const std::string id = model.notes().front().Id;
    QCOMPARE(questions.copied.size(), std::size_t { 1 });
    QCOMPARE(questions.copied[0],
        QString::fromStdString(AssistantConnection::handoff(id, model.workspacePath().toStdString())));
    QCOMPARE(questions.started.size(), std::size_t { 1 });
    QCOMPARE(questions.started[0].first, q(folders.root() / "apps/WorkBuddy.app/Contents/MacOS/WorkBuddy"));
    // The connection points at this workspace; the skill is installed.
    const Record config = jsonRecord(readFile(folders.home() / ".workbuddy/mcp.json"));
    QVERIFY(config["mcpServers"]["corvantile-customer-inbox"]["args"][2] == workspace.string());
    QVERIFY(fs::is_directory(folders.home() / ".workbuddy/skills/corvantile-trade-workbench"));

    // Not found anywhere and the panel cancelled: still handed over, nothing started.
    environment.applicationFolders = std::vector<fs::path> {};
    ScriptedQuestions second;
    AppModel again(environment, second);
    again.handoff(QString::fromStdString(id), QString());
    QCOMPARE(again.message(), kHandedOff);
    QCOMPARE(second.copied.size(), std::size_t { 1 });
    QVERIFY(second.started.empty());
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
    model.handoff(QString(), ticket);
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
    model.copyConnection();
    QCOMPARE(model.message(), QStringLiteral("连接配置已复制，可粘贴到任何支持 MCP 的助手。"));
    QCOMPARE(questions.copied.size(), std::size_t { 1 });
    // Exactly the entry written into the assistant's configuration.
    const Record copied = jsonRecord(questions.copied[0].toStdString());
    const Record config = jsonRecord(readFile(folders.home() / ".workbuddy/mcp.json"));
    QVERIFY(copied == (Record { { "mcpServers", config["mcpServers"] } }));
    QVERIFY(copied["mcpServers"]["corvantile-customer-inbox"]["env"].contains("CORVANTILE_CONNECTION_ID"));
    settle(model);

    // Without a workspace: the setup's refusal, nothing copied.
    ScriptedQuestions none;
    AppModel empty(folders.environment(), none);
    empty.copyConnection();
    QCOMPARE(empty.message(), QStringLiteral("请先创建或选择工作区"));
    QVERIFY(none.copied.empty());
}

void WorkbenchTest::completingReminders()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("提醒");
    AppFolders::archiveReminders(workspace, "客户甲", { { "寄样品", "小王", "2026-12-20" }, { "回访", "小李", "" } });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    bool refreshed = false;
    model.refreshBusiness([&] { refreshed = true; });
    QTRY_VERIFY_WITH_TIMEOUT(refreshed, 20000);
    QCOMPARE(model.reminders().size(), std::size_t { 2 });
    const QString first = QString::fromStdString(string(model.reminders()[0], "Id"));

    model.completeReminder(first);
    settle(model);
    QVERIFY(model.reminders()[0]["Done"] == true);
    QVERIFY(model.reminders()[1]["Done"] == false);

    // A reminder that no longer exists: the store's refusal, and no refresh.
    const auto listed = model.reminders();
    model.completeReminder(QStringLiteral("gone:gone:0"));
    QCOMPARE(model.message(), QStringLiteral("提醒已变化，请刷新"));
    QVERIFY(!model.working());
    QVERIFY(model.reminders() == listed);
}

void WorkbenchTest::workspaceChangeEmptiesListsAndDropsTheOldRefresh()
{
    AppFolders folders;
    const fs::path before = folders.workspace("之前", { "proposed", "clarify" }, { "pending" });
    const fs::path after = folders.workspace("之后", { "saved" });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(before) }), questions);
    bool loaded = false;
    model.refreshBusiness([&] { loaded = true; });
    QTRY_VERIFY_WITH_TIMEOUT(loaded, 20000);
    QCOMPARE(model.attentionCount(), 3);

    // A refresh of the old workspace is still running when the new one is set.
    model.refreshBusiness();
    QVERIFY(model.working());
    model.setWorkspace(after);
    // Nothing of the previous workspace is shown under the new path.
    QCOMPARE(model.workspacePath(), q(after));
    QVERIFY(model.notes().empty());
    QVERIFY(model.tickets().empty());
    QVERIFY(model.reminders().empty());
    QCOMPARE(model.attentionCount(), 0);
    settle(model);
    QCOMPARE(model.notes().size(), std::size_t { 1 });
    QCOMPARE(QString::fromStdString(model.notes().front().Status), QStringLiteral("saved"));
    QVERIFY(model.tickets().empty());
    QCOMPARE(QString::fromStdString(model.recoveredWorkspace()), q(after));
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
    model.refreshBusiness([&] { loaded = true; });
    QTRY_VERIFY_WITH_TIMEOUT(loaded, 20000);
    // The decision requests and reminders still load; the note error is shown.
    QCOMPARE(model.tickets().size(), std::size_t { 1 });
    QCOMPARE(model.reminders().size(), std::size_t { 1 });
    QVERIFY(model.notes().empty());
    QVERIFY(!model.message().isEmpty());
}

void WorkbenchTest::recoveryOncePerWorkspace()
{
    AppFolders folders;
    const fs::path first = folders.workspace("第一");
    const fs::path second = folders.workspace("第二");
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(first) }), questions);
    model.refreshBusiness();
    settle(model);
    QCOMPARE(QString::fromStdString(model.recoveredWorkspace()), q(first));

    // An interrupted archive appears: recovery would mark its note failed.
    const std::string noteID = string(BusinessStore(first).add("客户来电"), "Id");
    const std::string receiptID = "0123456789abcdef0123456789abcdef";
    writeFile(first / ".corvantile/customer-inbox/receipts" / (receiptID + ".json"),
        jsonData(Record { { "Id", receiptID }, { "NoteId", noteID }, { "ProposalId", "" },
            { "At", "2026-12-01T08:00:00.000Z" }, { "Status", "prepared" }, { "Error", "" }, { "Operation", "apply" },
            { "ParentReceiptId", "" }, { "Writes", Json::array() } }));
    auto status = [&] { return string(BusinessStore(first).note(noteID), "Status"); };
    // While the workspace stays current, refreshes do not run it again.
    model.refreshBusiness();
    settle(model);
    QCOMPARE(status(), std::string("saved"));

    // Another workspace, then this one again: the first refresh recovers.
    model.setWorkspace(second);
    settle(model);
    QCOMPARE(QString::fromStdString(model.recoveredWorkspace()), q(second));
    model.setWorkspace(first);
    settle(model);
    QCOMPARE(status(), std::string("failed"));
    QCOMPARE(QString::fromStdString(model.notes().front().Status), QStringLiteral("failed"));
}

void WorkbenchTest::recordsWrittenElsewhereAppearWithoutATimer()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("监视", { "saved" });
    const fs::path other = folders.workspace("另一个");
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(workspace) }), questions);
    model.refreshBusiness();
    settle(model);
    QCOMPARE(model.notes().size(), std::size_t { 1 });
    // The assistant stores a proposal and a decision request through its own
    // process; nobody asks the model to refresh.
    folders.workspace("监视", { "saved", "proposed" }, { "pending" });
    QTRY_COMPARE_WITH_TIMEOUT(model.notes().size(), std::size_t { 2 }, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(model.attentionCount(), 2, 10000);

    // After a change of workspace, the old one's folders no longer count.
    model.setWorkspace(other);
    settle(model);
    folders.workspace("监视", { "saved", "proposed", "clarify" });
    QTest::qWait(300);
    settle(model);
    QVERIFY(model.notes().empty());
}

QTEST_GUILESS_MAIN(WorkbenchTest)
#include "WorkbenchTest.moc"
