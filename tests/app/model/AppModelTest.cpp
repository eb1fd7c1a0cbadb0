// The application model without a window: construction, preferences, the
// busy/message discipline, the attention count and the workbench refresh.
#include <QSignalSpy>
#include <QTest>

#include "app/model/AppModel.h"
#include "core/foundation/NativeError.h"
#include "tests/app/AppFixture.h"
#include "tests/support/TreeDigest.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {

const QString kWorking = QStringLiteral("正在处理…");

// Runs the event loop until the model's workers are idle (results applied).
void settle(AppModel& model)
{
    QTRY_VERIFY_WITH_TIMEOUT(!model.working(), 20000);
    QCoreApplication::processEvents();
}

} // namespace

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
};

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
    if (!file.isEmpty()) {
        writeFile(folders.data() / "native-preferences.json", file.toStdString());
    }
    ScriptedQuestions questions;
    AppModel model(folders.environment(), questions);
    QTEST(model.metricsEnabled(), "metrics");
    QTEST(model.automaticProducts(), "products");
    QTEST(model.automaticAppDownloads(), "downloads");
    QCOMPARE(model.message(), QString());
    // A broken or foreign file is never rewritten or removed by reading it.
    if (!file.isEmpty()) {
        QCOMPARE(QByteArray::fromStdString(readFile(folders.data() / "native-preferences.json")), file);
    }
}

void AppModelTest::nothingWrittenUntilASwitchChanges()
{
    AppFolders folders;
    ScriptedQuestions questions;
    AppModel model(folders.environment(), questions);
    QVERIFY(model.local().has_value());
    QVERIFY(fs::is_directory(folders.data()));
    QVERIFY(!fs::exists(folders.data() / "native-preferences.json"));
    QVERIFY(!fs::exists(folders.data() / "workspace.json"));

    model.setAutomaticProducts(false);
    model.savePreferences();
    const Record saved = jsonRecord(readFile(folders.data() / "native-preferences.json"));
    QVERIFY(saved
        == (Record { { "automaticAppDownloads", true }, { "automaticProducts", false }, { "desktopNotifications", true },
            { "metricsEnabled", true } }));

    ScriptedQuestions again;
    AppModel reopened(folders.environment(), again);
    QCOMPARE(reopened.automaticProducts(), false);
    QCOMPARE(reopened.metricsEnabled(), true);
}

void AppModelTest::failedPreferenceSaveIsShown()
{
    AppFolders folders;
    ScriptedQuestions questions;
    AppModel model(folders.environment(), questions);
    // A folder in the file's place makes the atomic replace fail.
    fs::create_directories(folders.data() / "native-preferences.json/keep");
    model.setMetricsEnabled(false);
    model.savePreferences();
    QVERIFY(!model.message().isEmpty());
    QCOMPARE(model.metricsEnabled(), false);
    QVERIFY(fs::exists(folders.data() / "native-preferences.json/keep"));
}

void AppModelTest::rememberedWorkspace_data()
{
    QTest::addColumn<QString>("record"); // %1 is replaced by the workspace path
    QTest::addColumn<bool>("deleteFirst");
    QTest::addColumn<bool>("restored");
    QTest::newRow("valid") << R"({"path": "%1"})" << false << true;
    QTest::newRow("deleted folder") << R"({"path": "%1"})" << true << false;
    QTest::newRow("numeric member") << R"({"path": "%1", "version": 2})" << false << false;
    QTest::newRow("no path") << R"({"folder": "%1"})" << false << false;
    QTest::newRow("not an object") << R"(["%1"])" << false << false;
    QTest::newRow("not JSON") << R"(path=%1)" << false << false;
}

void AppModelTest::rememberedWorkspace()
{
    QFETCH(QString, record);
    QFETCH(bool, deleteFirst);
    QFETCH(bool, restored);
    AppFolders folders;
    const fs::path workspace = folders.workspace("客户工作区", { "saved", "proposed" });
    writeFile(folders.data() / "workspace.json",
        record.arg(QString::fromStdString(workspace.string())).toStdString());
    if (deleteFirst) {
        fs::remove_all(workspace);
    }
    ScriptedQuestions questions;
    AppModel model(folders.environment(), questions);
    QCOMPARE(model.message(), QString());
    QCOMPARE(model.workspace().has_value(), restored);
    QCOMPARE(model.workspacePath(), restored ? QString::fromStdString(workspace.string()) : QString());
    QCOMPARE(model.notes().size(), restored ? std::size_t { 2 } : std::size_t { 0 });
    // Only the notes are read at construction; the rest waits for the first refresh.
    QVERIFY(model.tickets().empty());
}

void AppModelTest::smokeWorkspaceOption()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("smoke", { "saved" });
    {
        ScriptedQuestions questions;
        AppModel model(folders.environment({ "--native-smoke-workspace", QString::fromStdString(workspace.string()) }),
            questions);
        QCOMPARE(model.workspacePath(), QString::fromStdString(workspace.string()));
        QVERIFY(model.notes().empty()); // loaded by the first refresh, not here
        QVERIFY(!fs::exists(folders.data() / "workspace.json")); // the remembered workspace is left alone
    }
    {
        ScriptedQuestions questions;
        AppModel model(folders.environment({ "--native-smoke-workspace", "/" }), questions);
        QCOMPARE(model.message(), QStringLiteral("请选择已有的具体客户工作区"));
        QVERIFY(!model.workspace().has_value());
        QCOMPARE(model.workspacePath(), QString());
    }
    {
        ScriptedQuestions questions;
        AppModel model(folders.environment({ "--native-smoke-workspace", QString::fromStdString((folders.root() / "missing").string()) }),
            questions);
        QCOMPARE(model.message(), QStringLiteral("请选择已有的具体客户工作区"));
        QVERIFY(!model.workspace().has_value());
    }
    {
        // The option as the last argument is ignored.
        ScriptedQuestions questions;
        AppModel model(folders.environment({ "--native-smoke-workspace" }), questions);
        QCOMPARE(model.message(), QString());
        QVERIFY(!model.workspace().has_value());
    }
}

void AppModelTest::badInputLeavesAMessageAndDeletesNothing_data()
{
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
        writeFile(folders.data(), "not a folder");
    } else if (damage == "payload") {
        fs::remove_all(folders.work() / "Resources");
    } else if (damage == "key") {
        writeFile(folders.work() / "Resources/update-public-key.xml", "<RSAKeyValue><Modulus>AA</Modulus>");
    } else {
        writeFile(folders.work() / "Resources/bundled-products.json", "{");
    }
    const auto before = treeDigest(folders.root());
    ScriptedQuestions questions;
    AppModel model(folders.environment(), questions);
    QVERIFY2(!model.message().isEmpty(), qPrintable(damage));
    QTEST(model.local().has_value(), "hasLocal");
    QTEST(model.products() != nullptr, "hasProducts");
    QVERIFY(model.items().empty());
    if (damage != "data") {
        // Reading never changes what is there; only the data folder is new.
        QVERIFY(fs::is_directory(folders.data()));
        QVERIFY(fs::is_empty(folders.data()));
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
    const fs::path bundle = folders.root() / "Corvantile.app";
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Resources");
    fs::copy(builtPayload(), bundle / "Contents/Resources/Payload", fs::copy_options::recursive);
    writeFile(bundle / "Contents/Info.json", "{\"CFBundleIdentifier\": ");
    fs::remove_all(folders.work() / "Resources");
    AppEnvironment environment = folders.environment();
    environment.executable = bundle / "Contents/MacOS/Corvantile";
    const auto before = treeDigest(bundle);
    ScriptedQuestions questions;
    AppModel model(environment, questions);
    QCOMPARE(model.message(), QString());
    QVERIFY(model.payload() == bundle / "Contents/Resources/Payload");
    QVERIFY(model.products() != nullptr);
    QVERIFY(!model.items().empty());
    QCOMPARE(treeDigest(bundle), before);
}

void AppModelTest::runDropsASecondPressAndClearsItsMessage()
{
    AppFolders folders;
    ScriptedQuestions questions;
    AppModel model(folders.environment(), questions);
    QSignalSpy busy(&model, &AppModel::busyChanged);

    AppModel::Done finishFirst;
    int firstRuns = 0;
    int secondRuns = 0;
    model.run([&](AppModel::Done done) {
        ++firstRuns;
        finishFirst = std::move(done);
    });
    QVERIFY(model.busy());
    QCOMPARE(model.message(), kWorking);
    model.run([&](AppModel::Done done) {
        ++secondRuns;
        done(nullptr);
    });
    QCOMPARE(firstRuns, 1);
    QCOMPARE(secondRuns, 0); // dropped, not queued
    finishFirst(nullptr);
    QVERIFY(!model.busy());
    // Nothing was said, so "正在处理…" does not stay standing.
    QCOMPARE(model.message(), QString());
    QCOMPARE(secondRuns, 0);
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
    model.checkApplication();
    QVERIFY(model.busy());
    QTRY_VERIFY_WITH_TIMEOUT(!model.busy(), 20000);
    QVERIFY(model.message() != kWorking);
    QVERIFY(!model.message().isEmpty());
    QVERIFY(!model.appRelease().has_value());
}

void AppModelTest::attentionCountFollowsTheRefresh()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("attention", { "proposed", "failed", "saved" }, { "pending", "approved" });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", QString::fromStdString(workspace.string()) }),
        questions);
    QSignalSpy count(&model, &AppModel::attentionCountChanged);
    QCOMPARE(model.attentionCount(), 0);
    bool refreshed = false;
    model.refreshBusiness([&] { refreshed = true; });
    QTRY_VERIFY_WITH_TIMEOUT(refreshed, 20000);
    QCOMPARE(model.notes().size(), std::size_t { 3 });
    QCOMPARE(model.tickets().size(), std::size_t { 2 });
    QCOMPARE(model.attentionCount(), 2);
    QVERIFY(count.count() >= 1);
    // Recovery ran for this workspace, once.
    QVERIFY(!model.recoveredWorkspace().empty());
    // The assistant has not answered on this workspace.
    QCOMPARE(model.connectionStatus(), QStringLiteral("连接待助手加载"));
}

void AppModelTest::refreshPicksUpNewRecords()
{
    AppFolders folders;
    const fs::path first = folders.workspace("first", { "proposed" });
    writeFile(folders.data() / "workspace.json", jsonData(Record { { "path", first.string() } }));
    ScriptedQuestions questions;
    AppModel model(folders.environment(), questions);
    QCOMPARE(model.notes().size(), std::size_t { 1 });
    // Notes that appear later are picked up by the refresh...
    folders.workspace("first", { "proposed", "clarify" });
    bool refreshed = false;
    model.refreshBusiness([&] { refreshed = true; });
    QTRY_VERIFY_WITH_TIMEOUT(refreshed, 20000);
    QCOMPARE(model.notes().size(), std::size_t { 2 });
    QCOMPARE(model.attentionCount(), 2);
}

void AppModelTest::foldedRefreshes()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("folded", { "saved" });
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", QString::fromStdString(workspace.string()) }),
        questions);
    QSignalSpy notes(&model, &AppModel::notesChanged);
    int done = 0;
    for (int i = 0; i < 5; ++i) {
        model.refreshBusiness([&] { ++done; });
    }
    QTRY_COMPARE_WITH_TIMEOUT(done, 5, 20000);
    settle(model);
    // One refresh ran, the four requests during it were served by one more.
    QCOMPARE(notes.count(), 1);
    QCOMPARE(model.notes().size(), std::size_t { 1 });
}

void AppModelTest::restoreAndChecksAreSkippedInTestMode()
{
    AppFolders folders;
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-test", QString::fromStdString((folders.root() / "r.json").string()) }),
        questions);
    QVERIFY(model.environment().testMode());
    bool restored = false;
    bool checked = false;
    model.restore([&] { restored = true; });
    model.backgroundCheck([&] { checked = true; });
    // Both return at once: no worker was started.
    QVERIFY(restored);
    QVERIFY(checked);
    QVERIFY(!model.working());
    QCOMPARE(model.productStatus(), QStringLiteral("显示内置产品"));

    // Without a value the option is ignored and the program starts normally.
    ScriptedQuestions plain;
    AppModel normal(folders.environment({ "--native-smoke-test" }), plain);
    QVERIFY(!normal.environment().testMode());
}

QTEST_GUILESS_MAIN(AppModelTest)
#include "AppModelTest.moc"
