// The products page's operations and the update hand-off against the local
// HTTPS test service: catalogue check, automatic and manual preparation,
// prepared(), the release check and the installer start.
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>

#include "app/model/AppModel.h"
#include "app/model/AccountController.h"
#include "app/model/ApplicationUpdate.h"
#include "app/model/Preferences.h"
#include "app/model/ProductsController.h"
#include "core/foundation/Build.h"
#include "tests/app/AppFixture.h"
#include "tests/app/ServiceDocuments.h"
#include "tests/products/Signer.h"
#include "tests/testservice/TestService.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {

// Path at which publish() answers with the signed catalogue.
const std::string kCatalogPath = "/desktop/products/stable.json";
// Path of the signed release manifest, used by offer() and by the transport failure rows.
const std::string kManifestPath = "/desktop/updates/mac-stable.json";
// Product status expected after a background check that got no usable catalogue; that check leaves
// the model's message untouched.
const QString kOffline = QStringLiteral("离线或暂未取得更新，继续使用已校验的产品");

// Waits up to 30 s until the model is neither working nor busy, then processes pending events so
// queued updates reach the model before the checks.
void settle(AppModel& model)
{
    QTRY_VERIFY_WITH_TIMEOUT(!model.working() && !model.busy(), 30000);
    QCoreApplication::processEvents();
}

// Repeats the seed until the string is at least `size` long, then cuts it: seed "0123456789abcdef"
// and size 399 give 25 copies (400 bytes) cut to 399. Two seeds of the same size give equal sizes
// with different digests.
std::string bytesOf(const std::string& seed, std::size_t size)
{
    std::string bytes;
    while (bytes.size() < size)
        bytes += seed;
    bytes.resize(size);
    return bytes;
}

// Throws instead of returning an empty Product, so a missing Id fails the test at once.
Product find(const AppModel& model, const std::string& id)
{
    for (const auto& item : model.products().items())
        if (item.Id == id)
            return item;
    throw std::runtime_error("no product " + id);
}

// A model whose services reach the test service and trust the test signer.
struct Bench {
    Bench(bool bundled = false, const std::vector<fs::path>& applicationFolders = {})
    {
        writeFile(folders.work() / "Resources/update-public-key.xml", sharedSigner().keyXML());
        AppEnvironment environment = bundled ? folders.bundledEnvironment() : folders.environment();
        environment.transport = service.transportOptions();
        environment.applicationFolders = applicationFolders;
        if (bundled) {
            const fs::path bundle = folders.root() / "Corvantile.app";
            writeFile(bundle / "Contents/Info.json",
                Json { { "CFBundleIdentifier", "ai.corvantile.desktop" }, { "CorvantileVersion", macVersion() } }
                    .dump());
            writeFile(bundle / "Contents/MacOS/Corvantile", "old program");
        }
        model = std::make_unique<AppModel>(environment, questions);
    }

    // Serves the catalogue of `products`, wrapped in the test signer's envelope, with status 200.
    void publish(const Json& products)
    {
        service.answer("GET", kCatalogPath,
            ServiceReply::text(200, sharedSigner().envelope(catalogue(products)), "application/json"));
    }
    void serve(const std::string& path, const std::string& bytes)
    {
        // Later answers for the same path are expected to replace earlier ones;
        // refusedManifestOrPackageIsShownAndChangesNothing relies on this to swap the package
        // bytes.
        service.answer("GET", path, ServiceReply::text(200, bytes, "application/zip"));
    }
    // Offers a release of version 0.3.0 with this sequence and package.
    void offer(std::int64_t sequence, const std::string& package)
    {
        // The manifest is built for the architecture the model's own updater reports, so the
        // release entry matches the machine it runs on.
        const std::string arch = model->update().updater()->arch();
        service.answer("GET", kManifestPath,
            ServiceReply::text(200, sharedSigner().envelope(releaseManifest(sequence, arch, package)), "application/json"));
        // The package for the release is served at the download path.
        serve("/api/public-download", package);
    }
    fs::path delivered(const Product& p) const
    {
        // Layout of a delivered package, e.g.
        // data/product-delivery/corvantile-y/1.0.0/corvantile-y-1.0.0.zip.
        return folders.data() / "product-delivery" / p.Id / p.Version / p.Filename;
    }
    void backgroundCheck()
    {
        bool finished = false;
        // The callback only raises a flag; the wait of up to 60 s ends when it has run, and settle
        // then waits for any work it started.
        model->products().backgroundCheck([&] { finished = true; });
        QTRY_VERIFY_WITH_TIMEOUT(finished, 60000);
        settle(*model);
    }

    // Members are destroyed in reverse order, so the model goes before the questions, the service
    // and the folders it uses.
    AppFolders folders;
    TestService service;
    ScriptedQuestions questions;
    std::unique_ptr<AppModel> model;
};

} // namespace

class ProductFlowsTest : public QObject {
    Q_OBJECT

private slots:
    void checkProductsShowsTheVerifiedCatalogue();
    void refusedCatalogueKeepsTheVerifiedList();
    void backgroundCheckPreparesEveryProduct();
    void damagedDeliveryIsKeptAndPreparedAgain();
    void prepared_data();
    void prepared();
    void prepareCopiesInstructionsAndOpensTheAssistant_data();
    void prepareCopiesInstructionsAndOpensTheAssistant();
    void releaseWithSequenceTwoIsNotOffered();
    void refusedManifestOrPackageIsShownAndChangesNothing();
    void manualDownloadThenInstallerHandOff();
    void failedInstallerStartKeepsRunning();
    void newerOfferReplacesTheDownloadedPackage();
    void transportFailuresReachTheUserInChinese_data();
    void transportFailuresReachTheUserInChinese();
};

// One published product of 300 bytes: after the check the message and status report a verified
// catalogue and the catalogue is stored in the data folder.
void ProductFlowsTest::checkProductsShowsTheVerifiedCatalogue()
{
    Bench bench;
    const std::string bytes = bytesOf("a", 300);
    bench.publish(Json::array({ catalogueProduct("corvantile-new", "expert", bytes) }));
    bench.model->products().checkProducts();
    settle(*bench.model);
    QCOMPARE(bench.model->message(), QStringLiteral("产品目录已核对，当前显示最新受信版本"));
    QCOMPARE(bench.model->products().productStatus(), QStringLiteral("已核对在线产品目录"));
    QCOMPARE(find(*bench.model, "corvantile-new").Kind, std::string("expert"));
    QVERIFY(fs::exists(bench.folders.data() / "product-catalog.json"));
}

void ProductFlowsTest::refusedCatalogueKeepsTheVerifiedList()
{
    Bench bench;
    // A copy of the list before the check, so the refused catalogue can be shown to change
    // nothing.
    const auto before = bench.model->products().items();
    // An envelope the test signer did not make, so its signature cannot verify.
    bench.service.answer("GET", kCatalogPath,
        ServiceReply::text(200, R"({"Payload":"e30=","Signature":"AAAA"})", "application/json"));
    bench.model->products().checkProducts();
    settle(*bench.model);
    QCOMPARE(bench.model->message(), QStringLiteral("产品目录签名不正确"));
    QVERIFY(bench.model->products().items() == before);
    // A refused catalogue is not written to the data folder.
    QVERIFY(!fs::exists(bench.folders.data() / "product-catalog.json"));
    // The background check says so in the product status only.
    bench.model->setMessage(QString());
    bench.backgroundCheck();
    QCOMPARE(bench.model->products().productStatus(), kOffline);
    QCOMPARE(bench.model->message(), QString());
}

void ProductFlowsTest::backgroundCheckPreparesEveryProduct()
{
    Bench bench;
    // Two products of different seeds and sizes, so each delivered file can only match its own
    // entry.
    const std::string a = bytesOf("a", 300), b = bytesOf("b", 500);
    bench.publish(Json::array({ catalogueProduct("corvantile-x", "expert", a), catalogueProduct("corvantile-y", "skill", b) }));
    bench.serve("/desktop/products/packages/corvantile-x/corvantile-x-1.0.0.zip", a);
    bench.serve("/desktop/products/packages/corvantile-y/corvantile-y-1.0.0.zip", b);
    bench.backgroundCheck();
    for (const auto& item : bench.model->products().items())
        QVERIFY2(bench.model->products().prepared(item), item.Id.c_str());
    QCOMPARE(readFile(bench.delivered(find(*bench.model, "corvantile-y"))), b);

    // Prepared products are not fetched again.
    bench.service.clearRequests();
    bench.backgroundCheck();
    QCOMPARE(bench.service.requestsTo("/desktop/products/packages/corvantile-x/corvantile-x-1.0.0.zip").size(), std::size_t(0));

    // With the switch off nothing is prepared.
    Bench off;
    // Switched off before the check, so the catalogue is read but no package is prepared.
    off.model->preferences().setAutomaticProducts(false);
    off.publish(Json::array({ catalogueProduct("corvantile-x", "expert", a) }));
    off.serve("/desktop/products/packages/corvantile-x/corvantile-x-1.0.0.zip", a);
    off.backgroundCheck();
    QVERIFY(!off.model->products().prepared(find(*off.model, "corvantile-x")));
}

void ProductFlowsTest::damagedDeliveryIsKeptAndPreparedAgain()
{
    Bench bench;
    const std::string good = bytesOf("g", 400);
    const std::string damaged = bytesOf("d", 400); // right size, other digest
    bench.publish(Json::array({ catalogueProduct("corvantile-z", "skill", good) }));
    bench.serve("/desktop/products/packages/corvantile-z/corvantile-z-1.0.0.zip", good);
    bench.model->products().checkProducts();
    settle(*bench.model);
    const Product z = find(*bench.model, "corvantile-z");
    // Overwrites the delivered file with bytes of the right size but another digest.
    writeFile(bench.delivered(z), damaged);
    QVERIFY(!bench.model->products().prepared(z));

    bench.backgroundCheck();
    QVERIFY(bench.model->products().prepared(z));
    QCOMPARE(bench.model->products().productStatus(), QStringLiteral("已核对在线产品目录"));
    // The damaged bytes stay beside it under a new name.
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(bench.delivered(z).parent_path()))
        if (entry.path() != bench.delivered(z))
            kept.push_back(entry.path());
    QCOMPARE(kept.size(), std::size_t(1));
    QCOMPARE(readFile(kept[0]), damaged);

    // A manual preparation over a damaged file says what it kept.
    writeFile(bench.delivered(z), damaged);
    bench.model->products().prepare(z);
    settle(*bench.model);
    QVERIFY(bench.model->products().prepared(z));
    QVERIFY2(bench.model->message().startsWith(QStringLiteral("原包已校验并准备")), qPrintable(bench.model->message()));
    QVERIFY2(bench.model->message().contains(QStringLiteral(".damaged-")), qPrintable(bench.model->message()));
}

void ProductFlowsTest::prepared_data()
{
    // Digest-matching rows at 400 bytes, then 16 MiB (16 << 20 = 16,777,216 bytes) and one byte
    // more; the last row has exactly the announced bytes yet expects false, so size is checked
    // apart from the digest.
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("sameDigest");
    QTest::addColumn<int>("written"); // bytes in the delivered file; -1: none
    QTest::addColumn<bool>("prepared");
    QTest::newRow("exact") << 400 << true << 400 << true;
    QTest::newRow("right size, other digest") << 400 << false << 400 << false;
    QTest::newRow("one byte short") << 400 << true << 399 << false;
    QTest::newRow("missing") << 400 << true << -1 << false;
    QTest::newRow("16 MiB exactly") << (16 << 20) << true << (16 << 20) << true;
    QTest::newRow("over 16 MiB, exact bytes") << (16 << 20) + 1 << true << (16 << 20) + 1 << false;
}

void ProductFlowsTest::prepared()
{
    QFETCH(int, size);
    QFETCH(bool, sameDigest);
    QFETCH(int, written);
    AppFolders folders;
    ScriptedQuestions questions;
    // A model without a test service: only the file on disk and the Product fields decide the
    // result.
    AppModel model(folders.environment(), questions);
    const std::string bytes = bytesOf("0123456789abcdef", static_cast<std::size_t>(size));
    Product p;
    p.Id = "corvantile-p";
    p.Version = "1.0.0";
    p.Filename = "corvantile-p-1.0.0.zip";
    p.Bytes = size;
    // When the digest must differ, it is taken from "x" bytes of the same size, so only the digest
    // disagrees.
    p.Sha256 = sha256(sameDigest ? bytes : bytesOf("x", static_cast<std::size_t>(size)));
    // With -1 no file is written; otherwise the first `written` bytes of the package are.
    if (written >= 0)
        writeFile(folders.data() / "product-delivery/corvantile-p/1.0.0/corvantile-p-1.0.0.zip",
            bytes.substr(0, static_cast<std::size_t>(written)));
    // The package is read and hashed on the worker, never by the caller on the
    // UI thread: nothing is known at first, the file's answer once learned.
    QVERIFY(!model.products().prepared(p));
    // Each round lets queued work start and finish before asking again; the returned value is
    // dropped, and only the final call is compared with the column.
    for (int i = 0; i < 3; ++i) {
        QTest::qWait(20);
        QTRY_VERIFY_WITH_TIMEOUT(!model.working(), 10000);
        (void)model.products().prepared(p);
    }
    QTEST(model.products().prepared(p), "prepared");
}

void ProductFlowsTest::prepareCopiesInstructionsAndOpensTheAssistant_data()
{
    QTest::addColumn<bool>("installed");
    QTest::newRow("in the home folder") << true;
    QTest::newRow("nowhere") << false;
}

void ProductFlowsTest::prepareCopiesInstructionsAndOpensTheAssistant()
{
    QFETCH(bool, installed);
    // The setup flow's search finds the assistant, here in an application folder.
    TempDir applications;
    const fs::path program = applications / "WorkBuddy.app/AppRun";
    if (installed) {
        writeFile(program, "#!/bin/false\n");
        // owner_all replaces the mode with read, write and execute for the owner, so the
        // placeholder counts as a program.
        fs::permissions(program, fs::perms::owner_all);
    }
    Bench bench(false, { applications.path() });
    const std::string bytes = bytesOf("p", 256);
    bench.publish(Json::array({ catalogueProduct("corvantile-p", "skill", bytes) }));
    bench.serve("/desktop/products/packages/corvantile-p/corvantile-p-1.0.0.zip", bytes);
    bench.model->products().checkProducts();
    settle(*bench.model);
    // Created after the catalogue check settled, so it counts only the signals sent by prepare().
    QSignalSpy rows(&bench.model->products(), &ProductsController::itemsChanged);
    bench.model->products().prepare(find(*bench.model, "corvantile-p"));
    settle(*bench.model);

    // The lead sentence is shown either way; when the assistant is not found, a second sentence is
    // appended after a space.
    const QString lead = QStringLiteral("原包已校验并准备，指令已复制。请在 WorkBuddy 新任务粘贴发送并确认导入。");
    QCOMPARE(bench.model->message(),
        installed ? lead : lead + QStringLiteral(" 未在常见位置找到 WorkBuddy，请手动打开助手；原包和指令仍已保留。"));
    // Exactly one clipboard copy is recorded, and it contains the delivered package path.
    QCOMPARE(bench.questions.copied.size(), std::size_t(1));
    QVERIFY(bench.questions.copied[0].contains(
        QString::fromStdString(bench.delivered(find(*bench.model, "corvantile-p")).string())));
    if (installed) {
        // Started programs are recorded as pairs of program path and arguments.
        QCOMPARE(bench.questions.started.size(), std::size_t(1));
        QCOMPARE(bench.questions.started[0].first, QString::fromStdString(program.string()));
    } else {
        QVERIFY(bench.questions.started.empty());
    }
    // A preparation never stops for a question.
    QVERIFY(bench.questions.alerts.empty());
    QVERIFY(rows.count() >= 1);
}

void ProductFlowsTest::releaseWithSequenceTwoIsNotOffered()
{
    Bench bench;
    // A release offered with sequence 2 is not offered to the user; the message names the running
    // version as current.
    bench.offer(2, bytesOf("r", 2048));
    bench.model->update().checkApplication();
    settle(*bench.model);
    QVERIFY(!bench.model->update().appRelease());
    QCOMPARE(bench.model->message(), QStringLiteral("Corvantile 0.2.0-preview.2 已是最新版"));

    bench.offer(3, bytesOf("r", 2048));
    bench.model->update().checkApplication();
    settle(*bench.model);
    QVERIFY(bench.model->update().appRelease());
    QCOMPARE(bench.model->update().appRelease()->version, std::string("0.3.0"));
    QVERIFY(bench.model->update().updatePackage()); // downloaded automatically by default
    QCOMPARE(bench.model->message(), QStringLiteral("有新版本可用，前往产品中心查看。"));
}

void ProductFlowsTest::refusedManifestOrPackageIsShownAndChangesNothing()
{
    Bench bench;
    bench.service.answer("GET", kManifestPath,
        ServiceReply::text(200, R"({"Payload":"e30=","Signature":"AAAA"})", "application/json"));
    bench.model->update().checkApplication();
    settle(*bench.model);
    QCOMPARE(bench.model->message(), QStringLiteral("发布签名不正确"));
    QVERIFY(!bench.model->update().appRelease());
    QVERIFY(!fs::exists(bench.folders.data() / "updates/mac-manifest.json"));

    // A package whose bytes are not the announced ones is refused: the release
    // stays offered without a package.
    bench.offer(3, bytesOf("p", 4096));
    bench.serve("/api/public-download", bytesOf("q", 4096));
    bench.model->update().checkApplication();
    settle(*bench.model);
    QCOMPARE(bench.model->message(), QStringLiteral("更新包完整性校验失败，当前应用已保留"));
    QVERIFY(bench.model->update().appRelease());
    QVERIFY(!bench.model->update().updatePackage());
    // A refused package leaves no packages folder behind.
    QVERIFY(!fs::exists(bench.folders.data() / "updates/packages"));
}

void ProductFlowsTest::manualDownloadThenInstallerHandOff()
{
    Bench bench(true);
    const std::string package = bytesOf("u", 4096);
    // Automatic downloads are off, so the check finds the release but stores no package.
    bench.model->preferences().setAutomaticAppDownloads(false);
    bench.offer(3, package);
    bench.model->update().checkApplication();
    settle(*bench.model);
    QVERIFY(bench.model->update().appRelease());
    QVERIFY(!bench.model->update().updatePackage());
    // A stored package whose bytes changed is kept aside, not left in the way.
    const fs::path stored = bench.folders.data() / "updates/packages" / (sha256(package) + ".zip");
    writeFile(stored, bytesOf("x", 4096));

    // The first call fetches the package again, keeps the changed file aside, and starts nothing
    // yet.
    bench.model->update().installApplication();
    settle(*bench.model);
    QVERIFY(bench.model->update().updatePackage());
    QVERIFY2(bench.model->message().startsWith(QStringLiteral("更新已准备，点击“重启并更新”完成安装")),
        qPrintable(bench.model->message()));
    QVERIFY(bench.model->message().contains(QStringLiteral(".damaged-")));
    QCOMPARE(readFile(stored), package);
    // The folder holds the fresh package and the kept file, two entries.
    QCOMPARE(std::distance(fs::directory_iterator(stored.parent_path()), fs::directory_iterator()), 2);
    QVERIFY(bench.questions.started.empty());

    // With a verified package in place, the second call hands off to the installer.
    bench.model->update().installApplication();
    settle(*bench.model);
    QCOMPARE(bench.questions.started.size(), std::size_t(1));
    const auto& [program, arguments] = bench.questions.started[0];
    const std::string bridge = readFile(bench.folders.root() / "Corvantile.app/Contents/MacOS/CorvantileBridge");
    // The helper is copied to a folder named by the SHA-256 of its bytes, and that copy is the
    // program started.
    const fs::path copy = bench.folders.data() / "update-helper" / sha256(bridge) / "CorvantileBridge";
    QCOMPARE(program, QString::fromStdString(copy.string()));
    QCOMPARE(readFile(copy), bridge);
    struct stat info {};
    // lstat reads the copy's own mode; masking with 07777 keeps the permission and special bits,
    // which must be exactly 0700.
    QCOMPARE(::lstat(copy.c_str(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0700));
    QCOMPARE(arguments.size(), 2);
    QCOMPARE(arguments[0], QStringLiteral("--install-update"));
    // The second argument is the path of the plan record, read back as JSON.
    const Record plan = jsonRecord(readFile(arguments[1].toStdString()));
    QCOMPARE(plan["Status"].get<std::string>(), std::string("prepared"));
    QCOMPARE(plan["Version"].get<std::string>(), std::string("0.3.0"));
    // One quit is requested after the installer started.
    QCOMPARE(bench.questions.quits, 1);
}

void ProductFlowsTest::failedInstallerStartKeepsRunning()
{
    Bench bench(true);
    bench.offer(3, bytesOf("f", 4096));
    bench.model->update().checkApplication();
    settle(*bench.model);
    QVERIFY(bench.model->update().updatePackage());
    // The scripted start reports failure: the start is still recorded, but the program must not
    // quit and must not stay busy.
    bench.questions.startSucceeds = false;
    bench.model->update().installApplication();
    settle(*bench.model);
    QCOMPARE(bench.questions.started.size(), std::size_t(1));
    QCOMPARE(bench.questions.quits, 0);
    QVERIFY2(bench.model->message().startsWith(QStringLiteral("无法启动更新程序：")), qPrintable(bench.model->message()));
    QVERIFY(!bench.model->busy());
}

// Two releases offered while the program runs: the package of the first is
// forgotten when the second is offered, "重启并更新" waits for the second's own
// package, and the plan installs that one. A package that changed after its
// download is refused before the program quits.
void ProductFlowsTest::newerOfferReplacesTheDownloadedPackage()
{
    Bench bench(true);
    const std::string first = bytesOf("1", 4096), second = bytesOf("2", 5120);
    bench.offer(3, first);
    bench.model->update().checkApplication();
    settle(*bench.model);
    QVERIFY(bench.model->update().updatePackage());
    QCOMPARE(readFile(*bench.model->update().updatePackage()), first);

    // The second release's download is slow: while it runs nothing may be installed.
    bench.offer(4, second);
    // The reply stalls 1500 ms, leaving a window in which release 4 is known but its package is
    // not yet downloaded.
    ServiceReply slow = ServiceReply::text(200, second, "application/zip");
    slow.stall = std::chrono::milliseconds(1500);
    bench.service.answer("GET", "/api/public-download", slow);
    bench.model->update().checkApplication();
    QTRY_VERIFY_WITH_TIMEOUT(bench.model->update().appRelease() && bench.model->update().appRelease()->sequence == 4, 20000);
    // During that window the first release's package is no longer offered.
    QVERIFY(!bench.model->update().updatePackage());
    settle(*bench.model);
    QVERIFY(bench.model->update().updatePackage());
    QCOMPARE(readFile(*bench.model->update().updatePackage()), second);

    bench.model->update().installApplication();
    settle(*bench.model);
    QCOMPARE(bench.questions.started.size(), std::size_t(1));
    // The plan's Package entry must name the second release's bytes.
    const Record plan = jsonRecord(readFile(bench.questions.started[0].second[1].toStdString()));
    QCOMPARE(readFile(plan["Package"].get<std::string>()), second);
    QCOMPARE(bench.questions.quits, 1);

    // The package changed on disk after it was verified: refused with the
    // installer's message, and the program keeps running.
    Bench changed(true);
    changed.offer(3, first);
    changed.model->update().checkApplication();
    settle(*changed.model);
    QVERIFY(changed.model->update().updatePackage());
    // Overwrites the verified package with other bytes of the same size.
    writeFile(*changed.model->update().updatePackage(), bytesOf("x", 4096));
    changed.model->update().installApplication();
    settle(*changed.model);
    QCOMPARE(changed.model->message(), QStringLiteral("更新包不匹配"));
    QVERIFY(changed.questions.started.empty());
    QCOMPARE(changed.questions.quits, 0);
}

void ProductFlowsTest::transportFailuresReachTheUserInChinese_data()
{
    QTest::addColumn<QString>("failure");
    // Rows with a non-500 failure expect the same message on both flows; only the HTTP 500 row
    // differs between them.
    QTest::addColumn<QString>("update"); // the status line after "检查应用更新"
    QTest::addColumn<QString>("account"); // after "获取验证码"
    const QString noConnection = QStringLiteral("无法连接服务，请检查网络后重试");
    QTest::newRow("unresolvable host") << "resolve" << noConnection << noConnection;
    QTest::newRow("refused connection") << "refused" << noConnection << noConnection;
    QTest::newRow("time-out") << "stall" << QStringLiteral("连接超时，请稍后重试") << QStringLiteral("连接超时，请稍后重试");
    QTest::newRow("wrong certificate") << "certificate" << QStringLiteral("服务证书无效，已停止连接")
                                       << QStringLiteral("服务证书无效，已停止连接");
    QTest::newRow("HTTP 500") << "500" << QStringLiteral("暂时无法检查Mac应用更新，当前版本可继续使用")
                              << QStringLiteral("账号服务暂不可用，请稍后重试");
}

void ProductFlowsTest::transportFailuresReachTheUserInChinese()
{
    QFETCH(QString, failure);
    QFETCH(QString, update);
    QFETCH(QString, account);
    AppFolders folders;
    writeFile(folders.work() / "Resources/update-public-key.xml", sharedSigner().keyXML());
    // Only the certificate row uses a self-signed service certificate.
    TestService service(failure == "certificate" ? ServiceCertificate::SelfSigned : ServiceCertificate::Trusted);
    AppEnvironment environment = folders.environment();
    environment.transport = service.transportOptions();
    if (failure == "resolve")
        environment.transport.connectTo = "www.corvantile.ai:443:no-such-host.invalid:443";
    if (failure == "refused")
        environment.transport.connectTo = "www.corvantile.ai:443:127.0.0.1:9";
    if (failure == "stall") {
        // The client gives up after 500 ms while both replies stall for 30 s, so every request in
        // this row ends in a time-out.
        environment.transport.stall = std::chrono::milliseconds(500);
        ServiceReply silent = ServiceReply::sized(100, true);
        silent.stall = std::chrono::seconds(30);
        service.answer("GET", kManifestPath, silent);
        service.answer("POST", "/api/desktop/login/start", silent);
    }
    if (failure == "500") {
        service.answer("GET", kManifestPath, ServiceReply::json(500, Json::object()));
        service.answer("POST", "/api/desktop/login/start", ServiceReply::json(500, Json::object()));
    }
    ScriptedQuestions questions;
    AppModel model(environment, questions);

    // The message must equal the expected text or continue with a full-width opening bracket, so a
    // detail may only follow it.
    auto shown = [&](const QString& expected) {
        const QString message = model.message();
        QVERIFY2(message.startsWith(expected), qPrintable(message));
        // libcurl's detail may follow in brackets, never lead.
        QVERIFY2(message == expected || message.startsWith(expected + QStringLiteral("（")), qPrintable(message));
    };
    model.update().checkApplication();
    settle(model);
    shown(update);
    model.account().requestCode(QStringLiteral("sales@example.com"), true, {});
    settle(model);
    shown(account);
    // A malformed address is named as such, not as a missing one.
    model.account().requestCode(QStringLiteral("sales@example"), true, {});
    settle(model);
    QCOMPARE(model.message(), QStringLiteral("邮箱格式不正确"));
}

QTEST_MAIN(ProductFlowsTest)
#include "ProductFlowsTest.moc"
