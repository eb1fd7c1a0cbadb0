// The application model without a window: construction, preferences, the
// busy/message discipline, the attention count and the workbench refresh.
#include <QSignalSpy>
#include <QTest>

#include "app/model/AppModel.h"
#include "app/model/AccountController.h"
#include "app/model/ApplicationUpdate.h"
#include "app/model/AssistantSetup.h"
#include "app/model/Preferences.h"
#include "app/model/ProductsController.h"
#include "app/model/WorkspaceSession.h"
#include "app/model/SerialQueue.h"
#include "core/foundation/NativeError.h"
#include "tests/app/AppFixture.h"
#include "tests/support/TreeDigest.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {

// The text the model shows while an operation is running. The run tests compare against it to
// check that it goes up when an operation starts. They also check that it is cleared, or replaced
// by an error, when the operation ends.
const QString kWorking = QStringLiteral("正在处理…");

// Runs the event loop until the model's workers are idle (results applied).
void settle(AppModel& model)
{
    // Polls working() while spinning the event loop, for at most 20 seconds. If it times out, the
    // macro fails the test and returns from settle.
    QTRY_VERIFY_WITH_TIMEOUT(!model.working(), 20000);
    // One more pass delivers results that were posted just as the workers went idle, so the caller
    // sees them applied.
    QCoreApplication::processEvents();
}

} // namespace

// Each slot builds its own AppFolders and AppModel, so no state carries from one test to the next.
// Each _data slot supplies the rows for the slot of the same name.
class AppModelTest : public QObject {
    Q_OBJECT

private slots:
    void preferences_data();
    void preferences();
    void nothingWrittenUntilASwitchChanges();
    void failedPreferenceSaveIsShown();
    void rememberedWorkspace_data();
    void rememberedWorkspace();
    void smokeWorkspaceOption();
    void badInputLeavesAMessageAndDeletesNothing_data();
    void badInputLeavesAMessageAndDeletesNothing();
    void payloadInsideABundleWithABrokenInformationFile();
    void runDropsASecondPressAndClearsItsMessage();
    void runShowsTheRaisedError();
    void attentionCountFollowsTheRefresh();
    void refreshPicksUpNewRecords();
    void foldedRefreshes();
    void restoreAndChecksAreSkippedInTestMode();
    void errorTextNeverShowsLibraryText();
    void unfinishedUpdateIsFinishedAtStart_data();
    void unfinishedUpdateIsFinishedAtStart();
};

// Each row gives the raw bytes of the preferences file (empty means no file is written) and the
// three switches expected after loading. Anything other than a JSON object with boolean members
// gives the defaults, all true. The "switched off" row shows that a key left out
// (automaticProducts) keeps its default while the false values take effect.
void AppModelTest::preferences_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("metrics");
    QTest::addColumn<bool>("products");
    QTest::addColumn<bool>("downloads");
    QTest::newRow("no file") << QByteArray() << true << true << true;
    QTest::newRow("not a boolean") << QByteArray(R"({"metricsEnabled": "no"})") << true << true << true;
    QTest::newRow("switched off") << QByteArray(R"({"metricsEnabled": false, "automaticAppDownloads": false})")
                                  << false << true << false;
    QTest::newRow("not JSON") << QByteArray("{metricsEnabled: false") << true << true << true;
    QTest::newRow("foreign array") << QByteArray(R"([false, false, false])") << true << true << true;
}

void AppModelTest::preferences()
{
    QFETCH(QByteArray, file);
    AppFolders folders;
    // An empty row means the file is left absent, so the defaults come from the model alone.
    if (!file.isEmpty()) {
        writeFile(folders.data() / "native-preferences.json", file.toStdString());
    }
    ScriptedQuestions questions;
    AppModel model(folders.environment(), questions);
    // QTEST compares each value against the column of the same name in the current row.
    QTEST(model.preferences().metricsEnabled(), "metrics");
    QTEST(model.preferences().automaticProducts(), "products");
    QTEST(model.preferences().automaticAppDownloads(), "downloads");
    // Even a malformed or foreign file produces no message, so a bad file is silently replaced by
    // the defaults.
    QCOMPARE(model.message(), QString());
    // A broken or foreign file is never rewritten or removed by reading it.
    if (!file.isEmpty()) {
        // A byte-for-byte comparison with what was written proves that loading left the file
        // untouched.
        QCOMPARE(QByteArray::fromStdString(readFile(folders.data() / "native-preferences.json")), file);
    }
}

void AppModelTest::nothingWrittenUntilASwitchChanges()
{
    AppFolders folders;
    ScriptedQuestions questions;
    AppModel model(folders.environment(), questions);
    // With intact folders, local() is available; compare the "data folder is a file" row below,
    // where it is null.
    QVERIFY((model.local() != nullptr));
    QVERIFY(fs::is_directory(folders.data()));
    // Construction creates the data folder but writes neither the preferences file nor
    // workspace.json.
    QVERIFY(!fs::exists(folders.data() / "native-preferences.json"));
    QVERIFY(!fs::exists(folders.data() / "workspace.json"));

    model.preferences().setAutomaticProducts(false);
    model.preferences().save();
    // The saved record holds all four switches, not only the changed one, so a later reader does
    // not depend on defaults for the others.
    const Record saved = jsonRecord(readFile(folders.data() / "native-preferences.json"));
    QVERIFY(saved
        == (Record { { "automaticAppDownloads", true }, { "automaticProducts", false }, { "desktopNotifications", true },
            { "metricsEnabled", true } }));

    // A second model over the same folders reads the saved file back: the changed switch stays
    // false and the untouched one stays true.
    ScriptedQuestions again;
    AppModel reopened(folders.environment(), again);
    QCOMPARE(reopened.preferences().automaticProducts(), false);
    QCOMPARE(reopened.preferences().metricsEnabled(), true);
}

void AppModelTest::failedPreferenceSaveIsShown()
{
    AppFolders folders;
    ScriptedQuestions questions;
    AppModel model(folders.environment(), questions);
    // A folder in the file's place makes the atomic replace fail.
    fs::create_directories(folders.data() / "native-preferences.json/keep");
    model.preferences().setMetricsEnabled(false);
    model.preferences().save();
    // A failed save is reported through message() rather than thrown to the caller.
    QVERIFY(!model.message().isEmpty());
    // The in-memory value keeps the new setting even though it was not written.
    QCOMPARE(model.preferences().metricsEnabled(), false);
    // The failing save leaves the folder and its child in place.
    QVERIFY(fs::exists(folders.data() / "native-preferences.json/keep"));
}

void AppModelTest::rememberedWorkspace_data()
{
    // The row's record is the JSON text for workspace.json, with %1 filled in by the remembered
    // path. deleteFirst removes the workspace folder after the record is written. restored says
    // whether the model reopens it. Only an object with a path member and no others, naming an
    // existing folder, is restored. An extra member, another key, an array or non-JSON is rejected
    // without a message.
    QTest::addColumn<QString>("record"); // %1 is replaced by the workspace path
    QTest::addColumn<bool>("deleteFirst");
    QTest::addColumn<bool>("restored");
    QTest::newRow("valid") << R"({"path": "%1"})" << false << true;
    QTest::newRow("deleted folder") << R"({"path": "%1"})" << true << false;
    QTest::newRow("numeric member") << R"({"path": "%1", "version": 2})" << false << false;
    QTest::newRow("no path") << R"({"folder": "%1"})" << false << false;
    QTest::newRow("not an object") << R"(["%1"])" << false << false;
    QTest::newRow("not JSON") << R"(path=%1)" << false << false;
    QTest::newRow("link to a deleted folder") << "link" << true << false;
}

void AppModelTest::rememberedWorkspace()
{
    QFETCH(QString, record);
    QFETCH(bool, deleteFirst);
    QFETCH(bool, restored);
    AppFolders folders;
    // Two notes are created here, so a restored workspace reports two after its first refresh.
    const fs::path workspace = folders.workspace("客户工作区", { "saved", "proposed" });
    fs::path remembered = workspace;
    // The "link" row remembers a symlink to the workspace and then uses the valid template.
    // Because the row also deletes the target, the link dangles and must not be restored.
    if (record == "link") {
        remembered = folders.root() / "link";
        fs::create_directory_symlink(workspace, remembered);
        record = QStringLiteral(R"({"path": "%1"})");
    }
    // The record is written before any deletion, so it always names a path that existed when it
    // was saved.
    writeFile(folders.data() / "workspace.json", record.arg(q(remembered)).toStdString());
    if (deleteFirst) {
        fs::remove_all(workspace);
    }
    ScriptedQuestions questions;
    AppModel model(folders.environment(), questions);
    QCOMPARE(model.message(), QString());
    QCOMPARE(model.session().workspace().has_value(), restored);
    // A restored workspace reports its real folder path; on refusal the path is empty.
    QCOMPARE(model.session().workspacePath(), restored ? QString::fromStdString(workspace.string()) : QString());
    // Nothing of the workspace is read at construction; it comes with the first refresh.
    QVERIFY(model.session().notes().empty());
    model.session().refresh();
    settle(model);
    // This gives 2 notes when restored and 0 when nothing was opened, since the refresh then has
    // no workspace to read.
    QCOMPARE(model.session().notes().size(), restored ? std::size_t { 2 } : std::size_t { 0 });
}

void AppModelTest::smokeWorkspaceOption()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("smoke", { "saved" });
    {
        ScriptedQuestions questions;
        // A workspace passed on the command line is opened directly, without going through
        // workspace.json.
        AppModel model(folders.environment({ "--native-smoke-workspace", QString::fromStdString(workspace.string()) }),
            questions);
        QCOMPARE(model.session().workspacePath(), QString::fromStdString(workspace.string()));
        QVERIFY(model.session().notes().empty()); // loaded by the first refresh, not here
        QVERIFY(!fs::exists(folders.data() / "workspace.json")); // the remembered workspace is left alone
    }
    {
        ScriptedQuestions questions;
        // The root folder is refused as a workspace, with the message asking for an existing,
        // specific workspace.
        AppModel model(folders.environment({ "--native-smoke-workspace", "/" }), questions);
        QCOMPARE(model.message(), QStringLiteral("请选择已有的具体客户工作区"));
        QVERIFY(!model.session().workspace().has_value());
        QCOMPARE(model.session().workspacePath(), QString());
    }
    {
        // Refused, with a remembered workspace: nothing of that one stays on screen.
        const fs::path remembered = folders.workspace("remembered", { "saved", "proposed" });
        // A valid remembered workspace is set up to show that the refused option also prevents
        // falling back to it.
        writeFile(folders.data() / "workspace.json", jsonData(Record { { "path", remembered.string() } }));
        ScriptedQuestions questions;
        AppModel model(folders.environment({ "--native-smoke-workspace", "/" }), questions);
        QCOMPARE(model.message(), QStringLiteral("请选择已有的具体客户工作区"));
        QVERIFY(!model.session().workspace().has_value());
        QCOMPARE(model.session().workspacePath(), QString());
        QVERIFY(model.session().notes().empty());
        // The record is removed so that later blocks start without a remembered workspace.
        fs::remove(folders.data() / "workspace.json");
    }
    {
        ScriptedQuestions questions;
        // A path that does not exist gets the same refusal as the root folder.
        AppModel model(folders.environment({ "--native-smoke-workspace", QString::fromStdString((folders.root() / "missing").string()) }),
            questions);
        QCOMPARE(model.message(), QStringLiteral("请选择已有的具体客户工作区"));
        QVERIFY(!model.session().workspace().has_value());
    }
    {
        // The option as the last argument is ignored.
        ScriptedQuestions questions;
        // With no value after it, the option is ignored. Since workspace.json was removed above,
        // no workspace is open and no message is set.
        AppModel model(folders.environment({ "--native-smoke-workspace" }), questions);
        QCOMPARE(model.message(), QString());
        QVERIFY(!model.session().workspace().has_value());
    }
}

void AppModelTest::badInputLeavesAMessageAndDeletesNothing_data()
{
    // Each row names one kind of damage and whether local() and the product service survive it.
    // Only the data folder being a file loses local(). Every row loses the product service and
    // shows no products.
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("hasLocal");
    QTest::addColumn<bool>("hasProducts");
    QTest::newRow("data folder is a file") << "data" << false << false;
    QTest::newRow("payload missing") << "payload" << true << false;
    QTest::newRow("key file broken") << "key" << true << false;
    QTest::newRow("product list broken") << "products" << true << false;
}

void AppModelTest::badInputLeavesAMessageAndDeletesNothing()
{
    QFETCH(QString, damage);
    AppFolders folders;
    if (damage == "data") {
        // A plain file is put where the data folder should be, so the model cannot create or use
        // it.
        writeFile(folders.data(), "not a folder");
    } else if (damage == "payload") {
        // Removing Resources takes away the payload that the model looks for beside the program.
        fs::remove_all(folders.work() / "Resources");
    } else if (damage == "key") {
        // A key file that is not well-formed XML.
        writeFile(folders.work() / "Resources/update-public-key.xml", "<RSAKeyValue><Modulus>AA</Modulus>");
    } else {
        // A single brace, which is not valid JSON.
        writeFile(folders.work() / "Resources/bundled-products.json", "{");
    }
    // A digest of the whole tree, taken before construction and compared at the end, proves that
    // nothing was deleted or altered.
    const auto before = treeDigest(folders.root());
    ScriptedQuestions questions;
    AppModel model(folders.environment(), questions);
    QVERIFY2(!model.message().isEmpty(), qPrintable(damage));
    // Whatever failed, the user reads the program's own language.
    for (const char* word : { "filesystem error", "nlohmann", "std::", "json.exception", "Not a directory" })
        QVERIFY2(!model.message().contains(QLatin1String(word)), qPrintable(model.message()));
    if (damage == "data")
        QVERIFY2(model.message().contains(q(folders.data())), qPrintable(model.message()));
    QTEST((model.local() != nullptr), "hasLocal");
    QTEST(model.products().service() != nullptr, "hasProducts");
    QVERIFY(model.products().items().empty());
    if (damage != "data") {
        // Reading never changes what is there; only the data folder is new.
        QVERIFY(fs::is_directory(folders.data()));
        QVERIFY(fs::is_empty(folders.data()));
        // The data folder the model created is removed together with its parent, so the final
        // digest can match the one taken before construction.
        fs::remove_all(folders.data().parent_path());
    }
    QCOMPARE(treeDigest(folders.root()), before);
}

void AppModelTest::payloadInsideABundleWithABrokenInformationFile()
{
    // Only the update install reads Info.json, and reports it there; starting
    // from a bundle whose information file is broken still finds the payload
    // beside the program and leaves the file as it is.
    AppFolders folders;
    // This builds a bundle layout with Contents/MacOS for the program and Contents/Resources for
    // the payload.
    const fs::path bundle = folders.root() / "Corvantile.app";
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Resources");
    fs::copy(builtPayload(), bundle / "Contents/Resources/Payload", fs::copy_options::recursive);
    // The information file is cut off in the middle of an object, so it is not valid JSON.
    writeFile(bundle / "Contents/Info.json", "{\"CFBundleIdentifier\": ");
    // Removing the work folder's Resources leaves the bundle as the only place the payload can be
    // found.
    fs::remove_all(folders.work() / "Resources");
    AppEnvironment environment = folders.environment();
    // The executable is placed inside the bundle's MacOS folder. The payload at
    // Contents/Resources/Payload must then be found from that location.
    environment.executable = bundle / "Contents/MacOS/Corvantile";
    const auto before = treeDigest(bundle);
    ScriptedQuestions questions;
    AppModel model(environment, questions);
    QCOMPARE(model.message(), QString());
    QVERIFY(model.payload() == bundle / "Contents/Resources/Payload");
    QVERIFY(model.products().service() != nullptr);
    QVERIFY(!model.products().items().empty());
    // An unchanged digest shows the broken information file was neither repaired nor removed.
    QCOMPARE(treeDigest(bundle), before);
}

void AppModelTest::runDropsASecondPressAndClearsItsMessage()
{
    AppFolders folders;
    ScriptedQuestions questions;
    AppModel model(folders.environment(), questions);
    // The spy counts busyChanged emissions, to show that the dropped second run emits nothing.
    QSignalSpy busy(&model, &AppModel::busyChanged);

    // This holds the first operation's completion so the test decides when it finishes.
    AppModel::Done finishFirst;
    int firstRuns = 0;
    int secondRuns = 0;
    // The operation keeps done without calling it, so the model stays busy after run returns.
    model.run([&](AppModel::Done done) {
        ++firstRuns;
        finishFirst = std::move(done);
    });
    QVERIFY(model.busy());
    QCOMPARE(model.message(), kWorking);
    // A second run while the first is busy.
    model.run([&](AppModel::Done done) {
        ++secondRuns;
        done(nullptr);
    });
    QCOMPARE(firstRuns, 1);
    QCOMPARE(secondRuns, 0); // dropped, not queued
    // Finishing with a null exception pointer means success.
    finishFirst(nullptr);
    QVERIFY(!model.busy());
    // Nothing was said, so "正在处理…" does not stay standing.
    QCOMPARE(model.message(), QString());
    QCOMPARE(secondRuns, 0);
    // There are two emissions, busy on and busy off; the dropped run added none.
    QCOMPARE(busy.count(), 2);

    // An operation that says something keeps its message.
    model.run([&](AppModel::Done done) {
        model.setMessage(QStringLiteral("产品目录已核对，当前显示最新受信版本"));
        done(nullptr);
    });
    QCOMPARE(model.message(), QStringLiteral("产品目录已核对，当前显示最新受信版本"));
    QVERIFY(!model.busy());
}

void AppModelTest::runShowsTheRaisedError()
{
    AppFolders folders;
    ScriptedQuestions questions;
    AppModel model(folders.environment(), questions);
    // Passing the caught exception to done ends the operation and shows the exception's text as
    // the message.
    model.run([](AppModel::Done done) {
        try {
            throw NativeError("产品资源未准备好");
        } catch (...) {
            done(std::current_exception());
        }
    });
    QCOMPARE(model.message(), QStringLiteral("产品资源未准备好"));
    QVERIFY(!model.busy());

    // A failed network check through the worker comes back the same way.
    model.update().checkApplication();
    // The check goes to a worker, so the model is busy as soon as the call returns.
    QVERIFY(model.busy());
    QTRY_VERIFY_WITH_TIMEOUT(!model.busy(), 20000);
    // When the check finishes, the working text is replaced by an error message and no release is
    // recorded.
    QVERIFY(model.message() != kWorking);
    QVERIFY(!model.message().isEmpty());
    QVERIFY(!model.update().appRelease().has_value());
}

void AppModelTest::attentionCountFollowsTheRefresh()
{
    AppFolders folders;
    // The workspace has three notes and two tickets, and two of these five records need attention
    // after the refresh.
    const fs::path workspace = folders.workspace("attention", { "proposed", "failed", "saved" }, { "pending", "approved" });
    ScriptedQuestions questions;
    AppModel model(
        folders.bundledEnvironment({ "--native-smoke-workspace", QString::fromStdString(workspace.string()) }),
        questions);
    QSignalSpy count(&model.session(), &WorkspaceSession::attentionCountChanged);
    // The count is zero before the first refresh, because construction reads nothing of the
    // workspace.
    QCOMPARE(model.session().attentionCount(), 0);
    bool refreshed = false;
    model.session().refresh([&] { refreshed = true; });
    QTRY_VERIFY_WITH_TIMEOUT(refreshed, 20000);
    QCOMPARE(model.session().notes().size(), std::size_t { 3 });
    QCOMPARE(model.session().tickets().size(), std::size_t { 2 });
    QCOMPARE(model.session().attentionCount(), 2);
    // The test checks for at least one emission, since the count may be announced more than once
    // while the refresh is applied.
    QVERIFY(count.count() >= 1);
    // Recovery ran for this workspace, once.
    QVERIFY(!model.session().recoveredWorkspace().empty());
    // The assistant's configuration has no entry for this workspace yet.
    QCOMPARE(model.session().connectionStatus(), QStringLiteral("未连接助手"));
    // Configured, it has not answered on this workspace yet.
    model.assistant().configureAssistant();
    // After configuring the assistant, a refresh is needed before the connection status reflects
    // the new configuration.
    refreshNow(model);
    QCOMPARE(model.session().connectionStatus(), QStringLiteral("连接待助手加载"));
}

void AppModelTest::refreshPicksUpNewRecords()
{
    AppFolders folders;
    const fs::path first = folders.workspace("first", { "proposed" });
    // The workspace is reached through the remembered record, not through the command-line option.
    writeFile(folders.data() / "workspace.json", jsonData(Record { { "path", first.string() } }));
    ScriptedQuestions questions;
    AppModel model(folders.environment(), questions);
    refreshNow(model);
    QCOMPARE(model.session().notes().size(), std::size_t { 1 });
    // Notes that appear later are picked up by the refresh...
    folders.workspace("first", { "proposed", "clarify" });
    bool refreshed = false;
    model.session().refresh([&] { refreshed = true; });
    QTRY_VERIFY_WITH_TIMEOUT(refreshed, 20000);
    QCOMPARE(model.session().notes().size(), std::size_t { 2 });
    // Both notes count towards attention, so two notes give a count of 2.
    QCOMPARE(model.session().attentionCount(), 2);
}

void AppModelTest::foldedRefreshes()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("folded", { "saved" });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", QString::fromStdString(workspace.string()) }),
        questions);
    // The spy counts notesChanged to see how many refreshes actually changed the notes.
    QSignalSpy notes(&model.session(), &WorkspaceSession::notesChanged);
    int done = 0;
    // Five refresh requests are made in a row, each with its own completion callback.
    for (int i = 0; i < 5; ++i) {
        model.session().refresh([&] { ++done; });
    }
    // Every callback runs, including those of requests folded into a shared refresh.
    QTRY_COMPARE_WITH_TIMEOUT(done, 5, 20000);
    // Settling ensures the follow-up refresh has finished too before counting.
    settle(model);
    // One refresh ran, the four requests during it were served by one more.
    QCOMPARE(notes.count(), 1);
    QCOMPARE(model.session().notes().size(), std::size_t { 1 });
}

void AppModelTest::restoreAndChecksAreSkippedInTestMode()
{
    AppFolders folders;
    ScriptedQuestions questions;
    // The option with a value turns on test mode; the file it names is never created here.
    AppModel model(folders.environment({ "--native-smoke-test", QString::fromStdString((folders.root() / "r.json").string()) }),
        questions);
    QVERIFY(model.environment().testMode());
    bool restored = false;
    bool checked = false;
    // Both restore and backgroundCheck run their callbacks before returning.
    model.account().restore([&] { restored = true; });
    model.products().backgroundCheck([&] { checked = true; });
    // Both return at once: no worker was started.
    QVERIFY(restored);
    QVERIFY(checked);
    QVERIFY(!model.working());
    // In test mode the products stay at the built-in set.
    QCOMPARE(model.products().productStatus(), QStringLiteral("显示内置产品"));

    // Without a value the option is ignored and the program starts normally.
    ScriptedQuestions plain;
    AppModel normal(folders.environment({ "--native-smoke-test" }), plain);
    QVERIFY(!normal.environment().testMode());
}

// The model's edge: every kind of exception a component may raise becomes a
// Chinese sentence; paths stay, library wording does not.
void AppModelTest::errorTextNeverShowsLibraryText()
{
    // Each case has a label for failure output, the captured exception, and the exact sentence
    // expected.
    struct Case {
        const char* name;
        std::exception_ptr error;
        QString expected;
    };
    // The helper runs a throwing lambda and captures whatever it throws. It returns a null pointer
    // if nothing was thrown.
    auto raised = [](auto&& raise) {
        try {
            raise();
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    // The cases cover several rules. NativeError text passes through unchanged, and JSON parse and
    // type errors share one sentence. File-system and system errors keep their paths, joined by an
    // arrow when there are two, and add a reason taken from the error code. Any other exception,
    // or a thrown non-exception, gets the generic retry sentence.
    const Case cases[] = {
        { "system's own sentence", std::make_exception_ptr(NativeError("请先登录")), QStringLiteral("请先登录") },
        { "JSON parse error", raised([] { const Json parsed = Json::parse("{nope"); }), QStringLiteral("记录格式无效，无法读取") },
        { "JSON type error", raised([] { (void)Json::array().at("key"); }), QStringLiteral("记录格式无效，无法读取") },
        { "file system, two paths",
            std::make_exception_ptr(fs::filesystem_error("cannot create directories", "/data/a", "/data/b",
                std::make_error_code(std::errc::not_a_directory))),
            QStringLiteral("文件操作未完成：/data/a → /data/b（路径中有一项不是文件夹）") },
        { "platform error with its path",
            std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "/data/x.json")),
            QStringLiteral("文件操作未完成：/data/x.json（文件或文件夹不存在）") },
        { "disk full", std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "/data/y")),
            QStringLiteral("文件操作未完成：/data/y（磁盘空间不足）") },
        { "standard library", std::make_exception_ptr(std::out_of_range("vector::_M_range_check")),
            QStringLiteral("操作未完成，请重试") },
        { "not an exception", std::make_exception_ptr(42), QStringLiteral("操作未完成，请重试") },
    };
    // On failure, the output shows the case label together with the text actually produced.
    for (const auto& c : cases)
        QVERIFY2(errorText(c.error) == c.expected, qPrintable(QString::fromUtf8(c.name) + ": " + errorText(c.error)));
}

void AppModelTest::unfinishedUpdateIsFinishedAtStart_data()
{
    // Rows give the plan's status, its version ("own" uses macVersion()), a situation, and the
    // status expected after construction. Replacing or awaiting-start plans for this bundle are
    // confirmed when the version matches and rolled back otherwise. A prepared plan is left alone.
    // Another bundle's plan, a start that is confirming this plan, or a running installer naming
    // it all stay awaiting-start.
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("version"); // "own": the running program's
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("expected"); // the status afterwards
    QTest::newRow("exchanged, own version") << "replacing" << "own" << "" << "confirmed";
    QTest::newRow("awaiting start, own version") << "awaiting-start" << "own" << "" << "confirmed";
    QTest::newRow("awaiting start, other version") << "awaiting-start" << "0.3.0" << "" << "rolled-back";
    QTest::newRow("replacing, other version") << "replacing" << "0.3.0" << "" << "rolled-back";
    QTest::newRow("another bundle's plan") << "awaiting-start" << "own" << "elsewhere" << "awaiting-start";
    QTest::newRow("not begun") << "prepared" << "0.3.0" << "" << "prepared";
    QTest::newRow("started to confirm it") << "awaiting-start" << "own" << "confirming" << "awaiting-start";
    QTest::newRow("installer still running") << "awaiting-start" << "0.3.0" << "installer" << "awaiting-start";
}

// An installer killed after it exchanged the bundles leaves its plan behind;
// the next start finishes it, unless the installer is still at work.
void AppModelTest::unfinishedUpdateIsFinishedAtStart()
{
    QFETCH(QString, status);
    QFETCH(QString, version);
    QFETCH(QString, situation);
    QFETCH(QString, expected);
    AppFolders folders;
    const fs::path bundle = folders.root() / "Corvantile.app";
    // The plan file is named after its Id, which the record also holds.
    const fs::path plan = folders.data() / "updates/plans/0123456789abcdef0123456789abcdef.json";
    writeFile(plan,
        jsonData(Record { { "Id", "0123456789abcdef0123456789abcdef" }, { "Status", status.toStdString() },
            { "Target", (situation == "elsewhere" ? folders.root() / "Other.app" : bundle).string() },
            { "Version", version == "own" ? macVersion() : version.toStdString() } }));
    // The other bundle exists, so the "elsewhere" target names a real folder.
    fs::create_directories(folders.root() / "Other.app");
    QStringList arguments;
    if (situation == "confirming")
        arguments << "--confirm-update" << q(plan);
    AppEnvironment environment = folders.bundledEnvironment(arguments);
    // The "installer" situation simulates a running installer by writing a process command line
    // under the test root, in the NUL-separated /proc cmdline format, that names --install-update
    // and the plan.
    if (situation == "installer") {
        std::string command;
        for (const std::string& argument : { std::string("/data/update-helper/CorvantileBridge"),
                 std::string("--install-update"), plan.string() })
            command += argument + '\0';
        writeFile(folders.root() / "proc/4242/cmdline", command);
    }
    ScriptedQuestions questions;
    AppModel model(environment, questions);
    // The plan is read again right after construction, so any finishing must already have happened
    // inside the constructor.
    const Record after = jsonRecord(readFile(plan));
    QCOMPARE(QString::fromStdString(string(after, "Status")), expected);
    if (expected == "rolled-back")
        QCOMPARE(string(after, "Error"), std::string("新应用未确认启动，已保留上一版本"));
}

// This runs the tests under QCoreApplication with no window. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(AppModelTest)
#include "AppModelTest.moc"
