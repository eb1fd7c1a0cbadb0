// Workspace and assistant setup on temporary folders: creating and choosing a
// workspace, the two alerts of the assistant setup answered each way, and the
// search for the installed assistant.
#include <QFileSystemWatcher>
#include <QProcess>
#include <QTest>

#include "app/model/AppModel.h"
#include "app/model/AssistantRuns.h"
#include "app/model/AssistantSetup.h"
#include "app/model/Preferences.h"
#include "app/model/WorkspaceSession.h"
#include "core/foundation/Digest.h"
#include "tests/app/AppFixture.h"
#include "tests/support/TreeDigest.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {

// Expected texts of the model's messages, compared exactly by the tests below, so any change to
// the model's wording must be made here too; kHandedOff is the message after an accepted skill
// backup, kConnectionReady the one after an accepted connection switch.
const QString kSkillCancelled = QStringLiteral("已取消技能安装，原技能保留");
const QString kConnectionCancelled = QStringLiteral("已取消，原配置保留");
const QString kHandedOff = QStringLiteral(
    "指令已复制，已请求打开WorkBuddy。请在新任务按Ctrl+V粘贴并发送；收到方案或结果后，回Corvantile核对。");
const QString kConnectionReady = QStringLiteral("连接已准备。首次请在WorkBuddy的连接器中启用并信任Corvantile；已打开的"
                                                "旧连接可能需要重新加载。这里会显示助手真实响应状态。");

// Runs the event loop until the model's workers are idle and every result,
// with whatever work it started in turn, has been applied.
void settle(AppModel& model)
{
    // Waits up to 20 s for the workers to go idle, then lets queued results be applied; applying
    // one can start new work, so the loop checks again and only ends when an idle state survives
    // the event pass. A timeout fails the test and returns from settle, not from the calling test.
    do {
        QTRY_VERIFY_WITH_TIMEOUT(!model.working(), 20000);
        QCoreApplication::processEvents();
    } while (model.working());
}

// Lists the direct entries of a folder, files and subfolders alike, in the order the directory
// iterator gives; a missing folder or a plain file gives an empty list rather than an exception.
std::vector<fs::path> filesIn(const fs::path& folder)
{
    std::vector<fs::path> files;
    if (fs::is_directory(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            files.push_back(entry.path());
        }
    }
    return files;
}

// A script that exits with failure at once; only its presence and its owner-only read, write and
// execute bits matter to the searches that look for a runnable program.
void executable(const fs::path& file)
{
    writeFile(file, "#!/bin/false\n");
    fs::permissions(file, fs::perms::owner_all);
}

// One customer folder in the workspace, as the scan recognises one.
void withCustomer(const fs::path& workspace)
{
    // The three numbered files written here are what the workspace scan needs to count the folder
    // as holding a customer, so choosing it raises no empty-folder question.
    writeFile(workspace / "客户甲/00-客户总览.md", "# 总览\n");
    writeFile(workspace / "客户甲/01-开发日志.md", "# 开发日志\n");
    writeFile(workspace / "客户甲/05-状态卡.md", "# 状态卡\n");
}

// The environment with an installed assistant the search finds: an
// application folder in the test folder.
AppEnvironment withAssistant(AppEnvironment environment, const fs::path& root)
{
    // The environment is taken by value and its application folders are replaced, not extended, so
    // the search sees only this one folder; the program sits inside an app bundle named after the
    // assistant.
    executable(root / "apps/WorkBuddy.app/AppRun");
    environment.applicationFolders = std::vector<fs::path> { root / "apps" };
    return environment;
}

const QString kNotFound = QStringLiteral("未找到 WorkBuddy");
const QStringList kNotFoundButtons
    = { QStringLiteral("手动选择…"), QStringLiteral("复制连接配置"), QStringLiteral("取消") };
const QString kInstructionCopied
    = QStringLiteral("指令已复制。请打开助手，在新任务按Ctrl+V粘贴并发送；收到方案或结果后，回Corvantile核对。");

// Programs on PATH for one test: stand-ins for a command-line assistant and
// the user's terminal, and the folder of the real clients when asked for.
class PathForTest {
public:
    // The test's bin folder goes first on PATH, then the optional extra folder, then the old PATH,
    // so programs written here win over any of the same name on the machine.
    explicit PathForTest(const fs::path& root, const QString& extra = QString())
        : m_bin(root / "bin"), m_old(qgetenv("PATH"))
    {
        fs::create_directories(m_bin);
        QByteArray path = QByteArray(m_bin.string().c_str()) + ':';
        if (!extra.isEmpty())
            path += extra.toUtf8() + ':';
        qputenv("PATH", path + m_old);
    }
    // Puts PATH back and clears the two variables the scripted client reads, so a later test never
    // inherits this test's mode or record file.
    ~PathForTest()
    {
        qputenv("PATH", m_old);
        qunsetenv("STANDIN_MODE");
        qunsetenv("STANDIN_RECORD");
    }
    fs::path bin() const { return m_bin; }

    // `claude` played by the MCP client (tests/assistant/standin-client.mjs),
    // and a terminal that writes its folder and arguments to `record`, then
    // runs what it was given.
    void standIns(const fs::path& record)
    {
        // The client script is copied into the folder given by the environment, so the command
        // written below refers to a path inside that folder; the three environment variables read
        // here must be set by the test runner.
        const fs::path clients = qEnvironmentVariable("CORVANTILE_MCP_CLIENT_DIR").toStdString();
        const fs::path script = clients / "standin-client.mjs";
        fs::copy_file(qEnvironmentVariable("CORVANTILE_STANDIN_SCRIPT").toStdString(), script,
            fs::copy_options::overwrite_existing);
        // The fake command-line assistant is a shell script that runs the copied client script
        // under the configured node binary and passes every argument through unchanged.
        program("claude",
            "#!/bin/sh\nexec '" + qEnvironmentVariable("CORVANTILE_NODE").toStdString() + "' '" + script.string()
                + "' \"$@\"\n");
        // The fake terminal writes its working folder and then each argument on its own line to
        // `record`, drops a leading `-e` and runs the rest, so the hand-off both reaches the
        // client and leaves a trace the test can read back.
        program("x-terminal-emulator",
            "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$@\" > '" + record.string()
                + "'\n[ \"$1\" = -e ] && shift\nexec \"$@\"\n");
        // The client records into a file named after the terminal's record plus `.client`, keeping
        // the two traces apart.
        qputenv("STANDIN_RECORD", QByteArray((record.string() + ".client").c_str()));
    }
    // The default script fails when run; tests that only need a program to be found on PATH use it
    // as is.
    void program(const std::string& name, const std::string& text = "#!/bin/false\n") const
    {
        writeFile(m_bin / name, text);
        fs::permissions(m_bin / name, fs::perms::owner_all);
    }

private:
    // Folder that holds the programs put on PATH for this test.
    fs::path m_bin;
    // PATH as it was before construction, restored by the destructor.
    QByteArray m_old;
};

// Puts the real bridge into the test bundle (without its debug information,
// as a release build has it); false when this build's is too large to connect.
bool realBridge(const AppFolders& folders)
{
    // The old file is removed first so that a failed or missing objcopy leaves nothing behind and
    // the function returns false instead of reusing a stale copy.
    const fs::path target = folders.root() / "Corvantile.app/Contents/MacOS/CorvantileBridge";
    fs::remove(target);
    QProcess strip;
    // Copies the bridge named by the environment into the bundle with its debug sections stripped,
    // waiting up to two minutes for the copy to finish.
    strip.start(QStringLiteral("objcopy"),
        { QStringLiteral("--strip-debug"), qEnvironmentVariable("CORVANTILE_BRIDGE"), q(target) });
    strip.waitForFinished(120000);
    // Both checks are needed: the copy must exist, and its size must stay within the limit written
    // here, or the hand-off test skips itself.
    return fs::exists(target) && fs::file_size(target) <= 20971519;
}

// Refreshes until the first note has `status`, for at most a minute.
bool noteReaches(AppModel& model, const std::string& status)
{
    // 300 rounds of 200 ms give about a minute of waiting, plus the time each refresh takes; only
    // the first note is checked, so callers create exactly one note.
    for (int round = 0; round < 300; ++round) {
        refreshNow(model);
        if (!model.session().notes().empty() && model.session().notes()[0].Status == status)
            return true;
        QTest::qWait(200);
    }
    return false;
}

QStringList lines(const fs::path& file)
{
    // A missing file gives an empty list, and the caller's `value(i)` then yields empty strings
    // instead of failing on an index.
    return fs::exists(file) ? QString::fromStdString(readFile(file)).split(QLatin1Char('\n')) : QStringList();
}

} // namespace

// Qt Test runs each private slot as a test; a slot ending in `_data` supplies the rows for the
// slot of the same name without the suffix, which then runs once per row.
class SetupFlowsTest : public QObject {
    Q_OBJECT

private slots:
    void creatingTwiceKeepsOneHistoryFile();
    void choosingTheSameWorkspaceTwiceKeepsNoHistory();
    void folderWithoutCustomersIsAskedAbout_data();
    void folderWithoutCustomersIsAskedAbout();
    void choosingAFolderThatIsNoWorkspaceKeepsThePrevious();
    void createWithoutResourcesDoesNothing_data();
    void createWithoutResourcesDoesNothing();
    void skillBackupAlert_data();
    void skillBackupAlert();
    void foreignConnectionAlert_data();
    void foreignConnectionAlert();
    void connectionNeedsAWorkspace();
    void workBuddySearch_data();
    void workBuddySearch();
    void rememberedAssistantIsCheckedBeforeUse();
    void missingAssistantIsExplainedOnce_data();
    void missingAssistantIsExplainedOnce();
    void openingStartsTheProgramDirectly_data();
    void openingStartsTheProgramDirectly();
    void watcherStaysInsideTheWorkspace();
    void chooserListsInstalledAssistantsFirst_data();
    void chooserListsInstalledAssistantsFirst();
    void switchingRemovesOnlyOurEntry();
    void handOffStartsTheAssistant_data();
    void handOffStartsTheAssistant();
    void clientWithoutAccountSaysSo();
};

// Creating a workspace twice must save one history file holding the first record, and the later
// refresh must recover the new workspace.
void SetupFlowsTest::creatingTwiceKeepsOneHistoryFile()
{
    AppFolders folders;
    const fs::path parent = folders.root() / "客户资料";
    ScriptedQuestions questions;
    // Each createWorkspace call takes one folder answer, so two answers allow exactly the two
    // creations below.
    questions.folderAnswers = { q(parent), q(parent) };
    AppModel model(folders.environment(), questions);

    model.session().createWorkspace();
    QCOMPARE(model.message(), QStringLiteral("完整工作区已准备好。可以从一个客户开始使用。"));
    const QString first = model.session().workspacePath();
    // The created folder lies under the chosen parent with a fixed name prefix; the rest of the
    // name differs per creation, which is why the second path is only checked to differ.
    QVERIFY(first.startsWith(q(parent) + "/外贸客户开发工作台-"));
    QVERIFY(fs::exists(fs::path(first.toStdString()) / "04-部署记录/native-install.json"));
    const std::string firstRecord = readFile(folders.data() / "workspace.json");
    QVERIFY(jsonRecord(firstRecord) == (Record { { "path", first.toStdString() } }));
    // The first creation has no earlier record to keep, so the history folder holds nothing yet.
    QVERIFY(filesIn(folders.data() / "workspace-history").empty());

    model.session().createWorkspace();
    const QString second = model.session().workspacePath();
    QVERIFY(second != first);
    QVERIFY(jsonRecord(readFile(folders.data() / "workspace.json")) == (Record { { "path", second.toStdString() } }));
    // One history file: the first workspace.json, byte for byte.
    const auto history = filesIn(folders.data() / "workspace-history");
    QCOMPARE(history.size(), std::size_t { 1 });
    // The history file must equal the first workspace.json byte for byte, not merely hold the same
    // path.
    QCOMPARE(readFile(history.front()), firstRecord);
    settle(model);
    // The refresh after the change ran the new workspace's recovery.
    QCOMPARE(QString::fromStdString(model.session().recoveredWorkspace()), second);
}

// Choosing the same folder twice must leave no history and raise no alert, because the record does
// not change.
void SetupFlowsTest::choosingTheSameWorkspaceTwiceKeepsNoHistory()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("已有工作区", { "saved", "proposed" });
    withCustomer(workspace);
    ScriptedQuestions questions;
    // Both answers name the same folder, one for each round of the loop.
    questions.folderAnswers = { q(workspace), q(workspace) };
    AppModel model(folders.environment(), questions);
    for (int i = 0; i < 2; ++i) {
        model.session().chooseWorkspace();
        settle(model);
        QCOMPARE(model.message(), QStringLiteral("已选择工作区"));
    }
    QCOMPARE(model.session().workspacePath(), q(workspace));
    // The notes come with the refresh, read on its worker.
    QCOMPARE(model.session().notes().size(), std::size_t { 2 });
    // Compact JSON, no history.
    QCOMPARE(QString::fromStdString(readFile(folders.data() / "workspace.json")),
        QStringLiteral("{\"path\":\"%1\"}").arg(q(workspace)));
    // No history folder is created at all when the chosen path equals the remembered one.
    QVERIFY(!fs::exists(folders.data() / "workspace-history"));
    QVERIFY(questions.alerts.empty());
}

void SetupFlowsTest::folderWithoutCustomersIsAskedAbout_data()
{
    // `answer` is the index of the button pressed in the no-customers alert, with -1 meaning no
    // answer is scripted, which the model treats as a dismissed alert.
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("result"); // the workspace afterwards
    // Answer 0 keeps the empty folder, answer 1 asks again and takes the second folder answer,
    // which holds a customer; a dismissed alert leaves no workspace at all.
    QTest::newRow("use it anyway") << 0 << "empty";
    QTest::newRow("choose again") << 1 << "customers";
    QTest::newRow("dismissed") << -1 << "";
}

// A folder without customer files raises one question; its answer decides which workspace, if any,
// is remembered.
void SetupFlowsTest::folderWithoutCustomersIsAskedAbout()
{
    QFETCH(int, answer);
    QFETCH(QString, result);
    AppFolders folders;
    const fs::path empty = folders.workspace("empty");
    const fs::path customers = folders.workspace("customers");
    withCustomer(customers);
    ScriptedQuestions questions;
    // The empty folder is offered first; the customer folder is only consumed when the user
    // chooses again.
    questions.folderAnswers = { q(empty), q(customers) };
    if (answer >= 0)
        questions.alertAnswers = { answer };
    AppModel model(folders.environment(), questions);
    model.session().chooseWorkspace();
    settle(model);
    QCOMPARE(questions.alerts.size(), std::size_t { 1 });
    QCOMPARE(questions.alerts[0].title, QStringLiteral("这个文件夹里没有找到客户资料。仍然使用它作为工作区？"));
    QCOMPARE(questions.alerts[0].buttons, (QStringList { QStringLiteral("仍然使用"), QStringLiteral("重新选择") }));
    // An empty result means no workspace and no workspace.json; any other result names the folder
    // directly under the test root.
    QCOMPARE(model.session().workspacePath(), result.isEmpty() ? QString() : q(folders.root() / result.toStdString()));
    QCOMPARE(fs::exists(folders.data() / "workspace.json"), !result.isEmpty());
}

// An unusable folder or a cancelled panel must keep the current workspace, its notes and its saved
// record.
void SetupFlowsTest::choosingAFolderThatIsNoWorkspaceKeepsThePrevious()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("当前", { "saved" });
    withCustomer(workspace);
    ScriptedQuestions questions;
    // Three answers for three calls: the real workspace, the filesystem root, which is not a
    // workspace, and a cancelled panel given as nullopt.
    questions.folderAnswers = { q(workspace), QStringLiteral("/"), std::nullopt };
    AppModel model(folders.environment(), questions);
    model.session().chooseWorkspace();
    settle(model);
    // The saved record is kept so the failed choice can be shown to leave it byte for byte.
    const std::string remembered = readFile(folders.data() / "workspace.json");
    model.session().chooseWorkspace();
    QCOMPARE(model.message(), QStringLiteral("请选择已有的具体客户工作区"));
    QCOMPARE(model.session().workspacePath(), q(workspace));
    QCOMPARE(model.session().notes().size(), std::size_t { 1 });
    QCOMPARE(readFile(folders.data() / "workspace.json"), remembered);
    // A cancelled panel changes nothing, not even the message.
    model.session().chooseWorkspace();
    QCOMPARE(model.message(), QStringLiteral("请选择已有的具体客户工作区"));
}

// Each row breaks one thing creation depends on, and in both cases creation must change nothing on
// disk.
void SetupFlowsTest::createWithoutResourcesDoesNothing_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("construction ended before the resources") << "data";
    QTest::newRow("resource folder missing") << "payload";
}

void SetupFlowsTest::createWithoutResourcesDoesNothing()
{
    QFETCH(QString, damage);
    AppFolders folders;
    // Writing a plain file where the data folder belongs makes that folder unusable; the other row
    // deletes the resources creation copies from.
    if (damage == "data") {
        writeFile(folders.data(), "not a folder");
    } else {
        fs::remove_all(folders.work() / "Resources");
    }
    const fs::path parent = folders.root() / "parent";
    fs::create_directories(parent);
    ScriptedQuestions questions;
    questions.folderAnswers = { q(parent) };
    AppModel model(folders.environment(), questions);
    const QString message = model.message();
    // A digest of the whole test folder, taken after the model is built, so the comparison below
    // covers every file creation could have touched.
    const auto before = treeDigest(folders.root());
    model.session().createWorkspace();
    QCOMPARE(model.message(), message);
    QVERIFY(!model.session().workspace().has_value());
    QCOMPARE(treeDigest(folders.root()), before);
    // The folder answer is used up, which shows the chooser ran before creation gave up, and the
    // unchanged tree shows nothing was written after it.
    QVERIFY(questions.folderAnswers.empty()); // the panel was shown first
}

void SetupFlowsTest::skillBackupAlert_data()
{
    // Answer 0 backs up and installs, 1 cancels, and -1 scripts no answer, which must act like
    // cancel.
    QTest::addColumn<int>("answer");
    QTest::newRow("backup and install") << 0;
    QTest::newRow("cancel") << 1;
    QTest::newRow("dismissed") << -1;
}

// An existing skill the user edited must trigger one backup question when a note is sent; only
// answer 0 may replace it, and then only after moving the old copy aside.
void SetupFlowsTest::skillBackupAlert()
{
    QFETCH(int, answer);
    AppFolders folders;
    const fs::path workspace = folders.workspace("技能");
    const fs::path skill = folders.home() / ".workbuddy/skills/corvantile-trade-workbench";
    // The edited skill file makes the installed skill differ from the one the app ships, which is
    // what raises the backup question.
    writeFile(skill / "SKILL.md", "我自己改过的技能\n");
    const auto skillBefore = treeDigest(skill);
    ScriptedQuestions questions;
    if (answer >= 0)
        questions.alertAnswers = { answer };
    AppModel model(
        withAssistant(folders.bundledEnvironment({ "--native-smoke-workspace", q(workspace) }), folders.root()),
        questions);

    model.session().sendNote(QStringLiteral("客户A来电，要求本周报价"));
    // On failure the model's current message is printed, since it usually says why no alert came.
    QVERIFY2(questions.alerts.size() == 1, qPrintable(model.message()));
    QCOMPARE(questions.alerts[0].title, QStringLiteral("保留旧技能备份并安装当前版本？"));
    QCOMPARE(questions.alerts[0].text, QStringLiteral("原目录将完整备份到技能仓库之外，不会删除客户资料或其他技能。"));
    QCOMPARE(questions.alerts[0].buttons, (QStringList { QStringLiteral("备份并安装"), QStringLiteral("取消") }));
    settle(model);
    // The note is saved either way.
    QCOMPARE(model.session().notes().size(), std::size_t { 1 });
    // Accepting installs the skill, connects the assistant and hands the note off, putting one
    // text on the clipboard.
    if (answer == 0) {
        QCOMPARE(model.message(), kHandedOff);
        QCOMPARE(questions.copied.size(), std::size_t { 1 });
        QVERIFY(treeDigest(skill) != skillBefore);
        // The user's skill was moved aside, not deleted.
        bool kept = false;
        // The backup folder's name is not known to the test, so every entry is compared with the
        // digest of the edited skill until one matches.
        for (const auto& folder : filesIn(folders.home() / ".workbuddy/corvantile-backups")) {
            kept = kept || treeDigest(folder) == skillBefore;
        }
        QVERIFY(kept);
        QVERIFY(fs::exists(folders.home() / ".workbuddy/mcp.json"));
    } else {
        // Cancel and dismiss both keep the user's skill untouched, copy nothing and report the
        // saved note followed by the cancel text.
        QCOMPARE(model.message(), QStringLiteral("动态已保存。") + kSkillCancelled);
        QCOMPARE(treeDigest(skill), skillBefore);
        QVERIFY(questions.copied.empty());
        // No connection without the skill.
        QVERIFY(!fs::exists(folders.home() / ".workbuddy/mcp.json"));
    }
}

// Answer 0 backs up and switches, 1 cancels, and -1 leaves the alert unanswered, which must act
// like cancel.
void SetupFlowsTest::foreignConnectionAlert_data()
{
    QTest::addColumn<int>("answer");
    QTest::newRow("backup and switch") << 0;
    QTest::newRow("cancel") << 1;
    QTest::newRow("dismissed") << -1;
}

// A configuration whose entry for this app points at another bridge must be switched only after
// the user agrees, and the other entries must survive unchanged.
void SetupFlowsTest::foreignConnectionAlert()
{
    QFETCH(int, answer);
    AppFolders folders;
    const fs::path workspace = folders.workspace("连接");
    const fs::path config = folders.home() / ".workbuddy/mcp.json";
    // The foreign config holds this app's entry with another command, an unrelated server and an
    // unrelated top-level key, so the test can check each is handled as it should be.
    const Record foreign = { { "mcpServers",
                                 { { "corvantile-customer-inbox", { { "command", "/elsewhere/CorvantileBridge" } } },
                                     { "mail", { { "command", "/usr/bin/mail-mcp" } } } } },
        { "theme", "dark" } };
    writeFile(config, foreign.dump(4));
    // A hash of the exact bytes lets the cancel branch prove the file was not rewritten, not even
    // with the same content.
    const std::string configBefore = sha256(readFile(config));
    ScriptedQuestions questions;
    if (answer >= 0)
        questions.alertAnswers = { answer };
    AppModel model(
        withAssistant(folders.bundledEnvironment({ "--native-smoke-workspace", q(workspace) }), folders.root()),
        questions);

    model.assistant().connectAssistant();
    QVERIFY2(questions.alerts.size() == 1, qPrintable(model.message()));
    QCOMPARE(questions.alerts[0].title, QStringLiteral("切换 Corvantile 客户动态连接？"));
    QCOMPARE(questions.alerts[0].text,
        QStringLiteral("将备份原配置，并把Corvantile连接切换到当前工作区。其他连接保持原样。"));
    QCOMPARE(questions.alerts[0].buttons, (QStringList { QStringLiteral("备份并切换"), QStringLiteral("取消") }));
    settle(model);
    if (answer == 0) {
        QCOMPARE(model.message(), kConnectionReady);
        const Record written = jsonRecord(readFile(config));
        // After a switch the app's entry must run a bridge under the data folder, while the other
        // server and the top-level key are carried over as they were.
        const std::string command = written["mcpServers"]["corvantile-customer-inbox"]["command"];
        QVERIFY(command.starts_with((folders.data() / "bridge").string()));
        QVERIFY(written["mcpServers"]["mail"] == foreign["mcpServers"]["mail"]);
        QVERIFY(written["theme"] == "dark");
        // Exactly one backup of the old configuration is kept.
        QCOMPARE(filesIn(folders.data() / "connection-backups").size(), std::size_t { 1 });
    } else {
        QCOMPARE(model.message(), kConnectionCancelled);
        QCOMPARE(sha256(readFile(config)), configBefore);
        // Declining leaves the file's bytes as they were and records no connection of the app's
        // own.
        QVERIFY(!fs::exists(folders.data() / "assistant-connection.json"));
    }
}

// Connecting without any workspace must stop before touching the assistant's home folder.
void SetupFlowsTest::connectionNeedsAWorkspace()
{
    AppFolders folders;
    ScriptedQuestions questions;
    AppModel model(folders.bundledEnvironment(), questions);
    model.assistant().connectAssistant();
    QCOMPARE(model.message(), QStringLiteral("请先创建或选择工作区"));
    QVERIFY(!fs::exists(folders.home() / ".workbuddy"));
}

void SetupFlowsTest::workBuddySearch_data()
{
    // What is placed where; the expected hit, relative to the test folder
    // ("chosen" when only the user's choice finds it).
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QString>("found");
    // A process is recognised by a lower-case form of the name, but not by an unrelated one; the
    // last case falls back to the user's choice.
    QTest::newRow("running, lower-case name") << QStringList { "running:workbuddy" } << "bin/workbuddy";
    QTest::newRow("running, other name") << QStringList { "running:WorkBench" } << "chosen";
    // A bundle folder counts only with the exact lower-case `.app` suffix and the assistant's name
    // in it, as the next two rows show by failing.
    QTest::newRow("app folder entry") << QStringList { "apps2/WorkBuddy Beta.app" } << "apps2/WorkBuddy Beta.app";
    QTest::newRow("extension in capitals") << QStringList { "apps1/WorkBuddy Beta.APP" } << "chosen";
    QTest::newRow("name without the assistant") << QStringList { "apps1/Work Beta.app" } << "chosen";
    // A desktop entry is recognised by its Name line, not by its file name, as the row for another
    // program shows.
    QTest::newRow("desktop entry") << QStringList { "desktop2/ai-workbuddy.desktop:Name=WorkBuddy" }
                                   << "desktop2/ai-workbuddy.desktop";
    QTest::newRow("desktop entry of another program")
        << QStringList { "desktop1/editor.desktop:Name=Editor" } << "chosen";
    // The last rows fix the order: running processes before application folders, application
    // folders before desktop entries, and earlier folders in the list before later ones.
    QTest::newRow("running first") << QStringList { "desktop1/w.desktop:Name=WorkBuddy", "apps1/WorkBuddy.app",
        "running:WorkBuddy" } << "bin/WorkBuddy";
    QTest::newRow("folders before desktop entries")
        << QStringList { "desktop1/w.desktop:Name=WorkBuddy", "apps2/WorkBuddy.app" } << "apps2/WorkBuddy.app";
    QTest::newRow("first folder first") << QStringList { "apps2/WorkBuddy.app", "apps1/workbuddy-1.app" }
                                        << "apps1/workbuddy-1.app";
}

// The search must find the assistant from each kind of setup in the fixed order, and ask the user
// only when it finds nothing.
void SetupFlowsTest::workBuddySearch()
{
    QFETCH(QStringList, setup);
    QFETCH(QString, found);
    AppFolders folders;
    const fs::path root = folders.root();
    // Fake process numbers start at 100 so they never clash with the entries 1 and 2 written
    // below.
    int pid = 100;
    for (const QString& item : setup) {
        if (item.startsWith("running:")) {
            const std::string name = item.mid(8).toStdString();
            // Each fake process folder holds a `comm` file with its name and an `exe` link to a
            // real executable under bin, which is what the expected hit `bin/NAME` names.
            const fs::path process = root / "proc" / std::to_string(pid++);
            writeFile(process / "comm", name + "\n");
            executable(root / "bin" / name);
            fs::create_symlink(root / "bin" / name, process / "exe");
        } else if (item.contains(".desktop:")) {
            // The item is split on its colon into the entry's path and the key line written into
            // the entry.
            const auto parts = item.split(':');
            writeFile(root / parts[0].toStdString(),
                "[Desktop Entry]\nType=Application\n" + parts[1].toStdString() + "\nExec=/bin/false\n");
        } else {
            fs::create_directories(root / item.toStdString());
        }
    }
    // Unrelated processes and a process whose name cannot be read are passed over.
    writeFile(root / "proc/1/comm", "systemd\n");
    fs::create_directories(root / "proc/2");
    writeFile(root / "proc/self", "");

    AppEnvironment environment = folders.environment();
    // The third application folder does not exist, so the search must tolerate missing folders.
    environment.applicationFolders = std::vector<fs::path> { root / "apps1", root / "apps2", root / "missing" };
    environment.desktopEntryFolders = std::vector<fs::path> { root / "desktop1", root / "desktop2" };
    executable(root / "chosen");
    ScriptedQuestions questions;
    // Alert answer 0 is the manual-choice button, and the file answer is the program picked; both
    // are only used when the search fails.
    questions.alertAnswers = { 0 };
    questions.fileAnswers = { q(root / "chosen") };
    AppModel model(environment, questions);
    const auto hit = model.assistant().workBuddy();
    QVERIFY(hit.has_value());
    QCOMPARE(q(*hit), q(root / found.toStdString()));
    // The user is asked only when the search found nothing, and told why first.
    QCOMPARE(questions.fileAnswers.empty(), found == "chosen");
    QCOMPARE(questions.alerts.size(), std::size_t(found == "chosen" ? 1 : 0));
    if (found == "chosen") {
        QCOMPARE(questions.alerts[0].title, kNotFound);
        QCOMPARE(questions.alerts[0].buttons, kNotFoundButtons);
    }

    // The choice is remembered for the next start, without asking.
    ScriptedQuestions cancelling;
    // The second model has no scripted answers, so it can only succeed by searching again or by
    // the remembered choice, and must raise no alert.
    AppModel again(environment, cancelling);
    QCOMPARE(again.assistant().workBuddy().has_value(), true);
    QVERIFY(cancelling.alerts.empty());
}

// A remembered location is checked before use; a location that starts nothing
// is not remembered.
void SetupFlowsTest::rememberedAssistantIsCheckedBeforeUse()
{
    // A remembered location must be checked before use, and a location that starts nothing must
    // never be remembered.
    AppFolders folders;
    const fs::path chosen = folders.root() / "bin/WorkBuddy";
    executable(chosen);
    writeFile(folders.root() / "notes.txt", "not a program");
    ScriptedQuestions questions;
    // Each workBuddy call consumes one alert answer and one file answer: the first call picks a
    // text file and gets nothing, the second picks the real program.
    questions.alertAnswers = { 0, 0 };
    questions.fileAnswers = { q(folders.root() / "notes.txt"), q(chosen) };
    AppModel model(folders.environment(), questions);
    QVERIFY(!model.assistant().workBuddy());
    // The second pick is returned and written to the preferences file as the remembered path.
    QCOMPARE(model.assistant().workBuddy().value(), chosen);
    QCOMPARE(jsonRecord(readFile(folders.data() / "native-preferences.json"))["workBuddyPath"].get<std::string>(),
        chosen.string());

    // With the remembered program gone, the restarted model must reject it, search, find nothing
    // and explain this in exactly one alert.
    fs::remove(chosen);
    ScriptedQuestions later;
    AppModel restarted(folders.environment(), later);
    QVERIFY(!restarted.assistant().workBuddy());
    QCOMPARE(later.alerts.size(), std::size_t(1));
}

// With no assistant anywhere, one alert explains it; after a cancel nothing
// claims the assistant was opened and sends stop asking.
void SetupFlowsTest::missingAssistantIsExplainedOnce_data()
{
    // The answers index the not-found buttons: 0 opens the chooser, which has no file answer and
    // so counts as cancelled, 1 copies the connection config, 2 cancels, and -1 dismisses.
    QTest::addColumn<int>("answer");
    QTest::newRow("cancel") << 2;
    QTest::newRow("dismissed") << -1;
    QTest::newRow("chooser cancelled") << 0;
    QTest::newRow("copy the connection") << 1;
}

// With no assistant anywhere the user is told once; later sends must not ask again or claim that
// an assistant was started.
void SetupFlowsTest::missingAssistantIsExplainedOnce()
{
    QFETCH(int, answer);
    AppFolders folders;
    const fs::path workspace = folders.workspace("无助手");
    ScriptedQuestions questions;
    if (answer >= 0)
        questions.alertAnswers = { answer };
    // Without withAssistant no application folder holds the assistant, so every search fails.
    AppModel model(folders.bundledEnvironment({ "--native-smoke-workspace", q(workspace) }), questions);

    model.assistant().connectAssistant();
    QCOMPARE(questions.alerts.size(), std::size_t(1));
    QCOMPARE(questions.alerts[0].title, kNotFound);
    QCOMPARE(questions.alerts[0].buttons, kNotFoundButtons);
    // Nothing was started, whichever button was pressed.
    QVERIFY(questions.started.empty());
    if (answer == 1) {
        // Copying gives a config text naming this app's connection entry, for use in another
        // assistant.
        QCOMPARE(model.message(), QStringLiteral("连接配置已复制，可粘贴到任何支持 MCP 的助手。"));
        QCOMPARE(questions.copied.size(), std::size_t(1));
        QVERIFY(questions.copied[0].contains(QStringLiteral("corvantile-customer-inbox")));
    } else {
        // Declined: nothing of the assistant's was written, and nothing says it was.
        QCOMPARE(model.message(), QStringLiteral("已取消，没有写入任何助手配置。"));
        QVERIFY(!fs::exists(folders.home() / ".workbuddy/mcp.json"));
        QVERIFY(!fs::exists(folders.home() / ".workbuddy/skills"));
        QVERIFY(!fs::exists(folders.data() / "assistant-connection.json"));
    }

    // Two sends after the single alert each report that the instruction was copied, while the
    // alert count stays at one and nothing is started.
    for (int i = 0; i < 2; ++i) {
        model.session().sendNote(QStringLiteral("客户B询问交期"));
        settle(model);
        QCOMPARE(model.message(), kInstructionCopied);
    }
    QCOMPARE(questions.alerts.size(), std::size_t(1));
    QVERIFY(questions.started.empty());
}

void SetupFlowsTest::openingStartsTheProgramDirectly_data()
{
    // `program` is the expected executable, absolute or relative to the test folder, and
    // `arguments` the list it must receive.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("program") << "program"
                             << "bin/WorkBuddy" << QStringList {};
    QTest::newRow("application folder") << "app"
                                        << "WorkBuddy Beta.app/Contents/MacOS/WorkBuddy Beta" << QStringList {};
    // The desktop row's Exec line holds a quoted path with a space, a `%%` that must become `%`, a
    // `%U` field code that must be dropped, and a quoted argument that must stay one argument.
    QTest::newRow("desktop entry") << "desktop"
                                   << "/opt/WorkBuddy Beta/workbuddy" << QStringList { "--no-sandbox", "50%", "a b" };
}

// Opening must start the executable itself, with parsed arguments, rather than hand the path to
// something else.
void SetupFlowsTest::openingStartsTheProgramDirectly()
{
    QFETCH(QString, kind);
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    AppFolders folders;
    const fs::path root = folders.root();
    fs::path target;
    if (kind == "program") {
        target = root / "bin/WorkBuddy";
        executable(target);
    } else if (kind == "app") {
        target = root / "WorkBuddy Beta.app";
        executable(target / "Contents/MacOS/WorkBuddy Beta");
        // A second, non-executable file in the bundle's program folder, which must not be picked
        // over the executable named after the bundle.
        writeFile(target / "Contents/MacOS/readme.txt", "");
    } else {
        target = root / "workbuddy.desktop";
        writeFile(target,
            "[Desktop Entry]\nName=WorkBuddy\nExec=\"/opt/WorkBuddy Beta/workbuddy\" --no-sandbox 50%% %U \"a b\"\n"
            "[Desktop Action New]\nExec=/bin/false\n");
    }
    ScriptedQuestions questions;
    AppModel model(folders.environment(), questions);
    QVERIFY(model.assistant().openApplication(target));
    QCOMPARE(questions.started.size(), std::size_t { 1 });
    // Absolute expected paths are used as written; relative ones are placed under the test folder.
    const QString expected = program.startsWith('/') ? program : q(root / program.toStdString());
    QCOMPARE(questions.started[0].first, expected);
    QCOMPARE(questions.started[0].second, arguments);
}

// A record folder reached through a link, at any step of the way, is not
// watched: it lies outside the workspace.
void SetupFlowsTest::watcherStaysInsideTheWorkspace()
{
    // No watched folder may lie inside a record folder reached through a symbolic link.
    AppFolders folders;
    const fs::path plain = folders.workspace("普通");
    // Looks up the model's first QFileSystemWatcher child and returns its folders, or an empty
    // list if there is none.
    auto watched = [](const AppModel& model) {
        const auto* watcher = model.findChild<QFileSystemWatcher*>();
        return watcher ? watcher->directories() : QStringList {};
    };
    {
        ScriptedQuestions questions;
        AppModel model(folders.environment({ "--native-smoke-workspace", q(plain) }), questions);
        // The record folders, and the workspace with the folder holding it, so
        // that a workspace renamed or removed is noticed at once.
        QCOMPARE(watched(model).size(), 7);
        QVERIFY(watched(model).contains(q(plain.parent_path())));
    }
    const fs::path outside = folders.root() / "outside";
    // The outside folder gets record subfolders, so following the link would have given the
    // watcher folders to add.
    fs::create_directories(outside / "customer-inbox/notes");
    fs::create_directories(outside / "decisions/tickets");
    const fs::path linked = folders.root() / "linked";
    fs::create_directories(linked);
    // The workspace's hidden record folder is a link to that outside folder.
    fs::create_directory_symlink(outside, linked / ".corvantile");
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", q(linked) }), questions);
    QVERIFY(model.session().workspace().has_value());
    for (const QString& folder : watched(model))
        QVERIFY2(!folder.startsWith(q(linked / ".corvantile")), qPrintable(folder));
}

// Supplies a main that runs the tests without a GUI application object; the moc include is needed
// because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(SetupFlowsTest)
#include "SetupFlowsTest.moc"

void SetupFlowsTest::chooserListsInstalledAssistantsFirst_data()
{
    // `programs` are the clients put on PATH, `order` the expected order of ids, and `installed`
    // how many entries count as installed without being copy-only.
    QTest::addColumn<QStringList>("programs");
    QTest::addColumn<QStringList>("order");
    QTest::addColumn<int>("installed");
    // Installed ids move to the front, in their order within the base list, and the rest follow in
    // that base order, as the row with none installed shows; the last entry is always the
    // copy-only one.
    QTest::newRow("two clients") << QStringList { "codex", "gemini" }
                                 << QStringList { "gemini", "codex", "workbuddy", "claude", "other" } << 2;
    QTest::newRow("none") << QStringList {} << QStringList { "workbuddy", "claude", "gemini", "codex", "other" } << 0;
}

// The chooser must list installed assistants first and still describe the ones that are missing.
void SetupFlowsTest::chooserListsInstalledAssistantsFirst()
{
    QFETCH(QStringList, programs);
    QFETCH(QStringList, order);
    QFETCH(int, installed);
    AppFolders folders;
    PathForTest path(folders.root());
    for (const QString& name : programs)
        path.program(name.toStdString());
    // Only the stand-ins: no client the machine may have.
    const QByteArray full = qgetenv("PATH");
    qputenv("PATH", QByteArray(path.bin().string().c_str()));
    ScriptedQuestions questions;
    AppEnvironment environment = folders.environment();
    // A process folder that does not exist and empty folder lists keep running processes and
    // installed bundles from counting as installed.
    environment.processes = folders.root() / "no-processes";
    environment.applicationFolders = std::vector<fs::path> {};
    environment.desktopEntryFolders = std::vector<fs::path> {};
    AppModel model(environment, questions);
    const QList<AssistantChoice> choices = model.assistant().choices();
    qputenv("PATH", full);

    QStringList ids;
    int found = 0;
    for (const AssistantChoice& choice : choices) {
        ids << choice.id;
        // The copy-only entry is not counted even though it reports as installed.
        found += choice.installed && !choice.copyOnly ? 1 : 0;
    }
    QCOMPARE(ids, order);
    QCOMPARE(found, installed);
    // The last entry is always copy-only and always available.
    QVERIFY(choices.back().copyOnly && choices.back().installed);
    for (const AssistantChoice& choice : choices) {
        // This entry is not installed in either row, yet it still carries the install command and
        // the skill folder shown to the user.
        if (choice.id == QStringLiteral("claude")) {
            QVERIFY(!choice.installed);
            QCOMPARE(choice.installLine, QStringLiteral("npm install -g @anthropic-ai/claude-code"));
            QCOMPARE(choice.skillPlace, QStringLiteral("~/.claude/skills/corvantile-trade-workbench"));
        }
    }
}

// Switching assistants must move this app's connection from one config to the other and leave
// every other entry where it was.
void SetupFlowsTest::switchingRemovesOnlyOurEntry()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("切换");
    PathForTest path(folders.root());
    // The scripted client and the recording terminal are put on PATH so the second assistant
    // counts as installed.
    path.standIns(folders.root() / "terminal.txt");
    const fs::path mcp = folders.home() / ".workbuddy/mcp.json";
    // The first assistant's config starts with an unrelated server that must survive each switch.
    writeFile(mcp, Record { { "mcpServers", { { "mail", { { "command", "/usr/bin/mail-mcp" } } } } } }.dump());
    ScriptedQuestions questions;
    AppModel model(
        withAssistant(folders.bundledEnvironment({ "--native-smoke-workspace", q(workspace) }), folders.root()),
        questions);
    // Reads the second assistant's home config and returns its server map, or an empty object when
    // the key is absent.
    const auto claudeServers = [&] {
        return jsonRecord(readFile(folders.home() / ".claude.json")).value("mcpServers", Json::object());
    };

    model.assistant().chooseAssistant(QStringLiteral("workbuddy"));
    QVERIFY(jsonRecord(readFile(mcp))["mcpServers"].contains("corvantile-customer-inbox"));

    // Choosing the second assistant stores it as the preference, writes its connection and skill,
    // and takes this app's entry out of the first config.
    model.assistant().chooseAssistant(QStringLiteral("claude"));
    QCOMPARE(model.message(), QStringLiteral("Claude Code 已连接到当前工作区。交给助手时会直接启动它；这里会显示助手真实响应状态。"));
    QCOMPARE(model.preferences().assistant(), QStringLiteral("claude"));
    QCOMPARE(model.assistant().assistantName(), QStringLiteral("Claude Code"));
    QVERIFY(claudeServers().contains("corvantile-customer-inbox"));
    QVERIFY(fs::exists(folders.home() / ".claude/skills/corvantile-trade-workbench/SKILL.md"));
    const Record left = jsonRecord(readFile(mcp));
    QVERIFY(!left["mcpServers"].contains("corvantile-customer-inbox"));
    QVERIFY(left["mcpServers"]["mail"]["command"] == "/usr/bin/mail-mcp");
    // After the work settles, the connection status names the chosen assistant first.
    settle(model);
    QVERIFY2(model.session().connectionStatus().startsWith(QStringLiteral("Claude Code · ")),
        qPrintable(model.session().connectionStatus()));

    // Switching back reverses the move in both configs.
    model.assistant().chooseAssistant(QStringLiteral("workbuddy"));
    QVERIFY(!claudeServers().contains("corvantile-customer-inbox"));
    QVERIFY(jsonRecord(readFile(mcp))["mcpServers"].contains("corvantile-customer-inbox"));
    QCOMPARE(model.preferences().assistant(), QStringLiteral("workbuddy"));
}

void SetupFlowsTest::handOffStartsTheAssistant_data()
{
    // `background` chooses between a visible terminal and a run tracked by the model; `mode` tells
    // the scripted client whether to propose, end without a proposal, or wait until stopped.
    QTest::addColumn<bool>("background");
    QTest::addColumn<QByteArray>("mode");
    QTest::newRow("terminal") << false << QByteArray("propose");
    QTest::newRow("background") << true << QByteArray("propose");
    QTest::newRow("background, ends without a proposal") << true << QByteArray("silent");
    QTest::newRow("background, stopped") << true << QByteArray("wait");
}

// Handing a note to the assistant must start it with the hand-off text and report how the run
// ended.
void SetupFlowsTest::handOffStartsTheAssistant()
{
    QFETCH(bool, background);
    QFETCH(QByteArray, mode);
    AppFolders folders;
    const fs::path workspace = folders.workspace("交接");
    withCustomer(workspace);
    PathForTest path(folders.root());
    const fs::path record = folders.root() / "terminal.txt";
    path.standIns(record);
    qputenv("STANDIN_MODE", mode);
    ScriptedQuestions questions;
    AppModel model(folders.bundledEnvironment({ "--native-smoke-workspace", q(workspace) }), questions);
    // The test is skipped, not failed, when the stripped bridge is over the size limit; the check
    // comes after the model is built because the bundle lives in the folders it set up.
    if (!realBridge(folders))
        QSKIP("this build of the bridge is larger than a connection accepts");
    model.preferences().setAssistant(QStringLiteral("claude"));
    model.preferences().setBackgroundRuns(background);
    // Settling applies the changed preferences before the note is sent.
    settle(model);

    model.session().sendNote(QStringLiteral("客户来信询价"));
    refreshNow(model);
    QCOMPARE(model.session().notes().size(), std::size_t { 1 });
    const QString id = QString::fromStdString(model.session().notes()[0].Id);
    AssistantRuns& runs = model.assistant().runs();

    // In a terminal the run is not tracked by the model, so the test waits for the note to become
    // proposed and then reads the terminal's record.
    if (!background) {
        QCOMPARE(model.message(),
            QStringLiteral("Claude Code 已在终端启动，交接说明是它的第一条消息。收到方案或结果后，回Corvantile核对。"));
        QVERIFY(noteReaches(model, "proposed"));
        // Record lines: working folder, the `-e` flag, the client's path, then the hand-off text,
        // which begins with a fixed phrase and the note id.
        const QStringList terminal = lines(record);
        QCOMPARE(terminal.value(0), q(workspace));
        QCOMPARE(terminal.value(1), QStringLiteral("-e"));
        QCOMPARE(terminal.value(2), q(path.bin() / "claude"));
        QVERIFY(terminal.value(3).startsWith(QStringLiteral("使用Corvantile客户动态连接器处理动态 ") + id));
        QVERIFY(!runs.running(id));
        return;
    }
    QCOMPARE(model.message(), QStringLiteral("Claude Code 正在后台整理，完成后方案会出现在这里。"));
    QVERIFY(runs.running(id));
    QVERIFY(runs.working().contains(id));
    // Rereads the run's log on each call, so the waiting checks below see the latest output.
    const auto log = [&] { return QString::fromStdString(readFile(runs.logFile(id).toStdString())); };
    // In wait mode the run is stopped only after the log shows the client began handling the note,
    // so the stop interrupts real work.
    if (mode == "wait") {
        QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("stand-in: handling ")), 30000);
        runs.stop(id);
    }
    // Every mode must end the run within a minute, and the log must show the client handled this
    // note.
    QTRY_VERIFY_WITH_TIMEOUT(!runs.running(id), 60000);
    QVERIFY2(log().contains(QStringLiteral("stand-in: handling ") + id), qPrintable(log()));
    if (mode == "propose") {
        QVERIFY2(noteReaches(model, "proposed"), qPrintable(log()));
        QVERIFY(log().contains(QStringLiteral("stand-in: proposal submitted")));
    } else {
        // Without a proposal the message either confirms the stop or quotes the client's own
        // output after a fixed prefix, and the note stays saved.
        QCOMPARE(model.message(),
            mode == "wait" ? QStringLiteral("已停止助手整理，动态保持已保存。")
                           : QStringLiteral("助手已结束，但没有提交归档方案。助手的原话：stand-in: handling ") + id
                    + QStringLiteral("\nstand-in: finished without a proposal"));
        refreshNow(model);
        QCOMPARE(model.session().notes()[0].Status, std::string("saved"));
    }
}

// A real client that is not logged in must be reported as such, and the note must stay saved.
void SetupFlowsTest::clientWithoutAccountSaysSo()
{
    const QString clients = qEnvironmentVariable("CORVANTILE_ASSISTANT_CLIENTS");
    // The clients' folder comes from the environment; the test fails rather than skips when it is
    // not set.
    QVERIFY2(!clients.isEmpty(), "the clients' set-up test installs them");
    AppFolders folders;
    const fs::path workspace = folders.workspace("无账号");
    withCustomer(workspace);
    // The real clients' folder is added after the test's bin folder, and no scripted client is
    // written, so the installed client runs.
    PathForTest path(folders.root(), clients);
    ScriptedQuestions questions;
    AppModel model(folders.bundledEnvironment({ "--native-smoke-workspace", q(workspace) }), questions);
    model.preferences().setAssistant(QStringLiteral("claude"));
    model.preferences().setBackgroundRuns(true);
    settle(model);

    model.session().sendNote(QStringLiteral("客户来信询价"));
    refreshNow(model);
    QVERIFY(!model.session().notes().empty());
    const QString id = QString::fromStdString(model.session().notes()[0].Id);
    // The run may take up to two minutes to end.
    QTRY_VERIFY_WITH_TIMEOUT(!model.assistant().runs().running(id), 120000);
    // The client's own words follow ours; nothing claims it was done.
    QVERIFY2(model.message().startsWith(QStringLiteral("助手还没有登录，请先在终端运行它并登录。助手的原话：")),
        qPrintable(model.message()));
    // The client's own output must follow the prefix and contain its not-logged-in text.
    QVERIFY2(model.message().contains(QStringLiteral("Not logged in")), qPrintable(model.message()));
    refreshNow(model);
    QCOMPARE(model.session().notes()[0].Status, std::string("saved"));
}
