// The products page driven like a user would, against the local HTTPS test
// service: the switches, the update card and the product rows.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QAccessible>
#include <QSet>
#include <QTest>
#include <QToolButton>

#include "app/model/AppModel.h"
#include "app/model/ApplicationUpdate.h"
#include "app/model/Preferences.h"
#include "app/screens/ContentView.h"
#include "app/screens/MainWindow.h"
#include "app/screens/ProductsView.h"
#include "core/foundation/Build.h"
#include "tests/app/AppFixture.h"
#include "tests/app/ServiceDocuments.h"
#include "tests/products/Signer.h"
#include "tests/testservice/TestService.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {


// Waits up to 30 seconds until the model reports neither working nor busy, then handles the events
// already queued once, so widgets updated from the model's last notifications show their new text
// before the caller reads them. If the wait times out, the failure is recorded and only this
// helper returns; the caller's next checks still run.
void settle(AppModel& model)
{
    QTRY_VERIFY_WITH_TIMEOUT(!model.working() && !model.busy(), 30000);
    QCoreApplication::processEvents();
}

// findChild searches all descendants, not just direct children. A missing object ends the whole
// test process through qFatal instead of returning null, so callers use the pointer without
// checking it.
template <class T> T* child(QObject* root, const QString& name)
{
    auto* found = root->findChild<T*>(name);
    if (!found)
        qFatal("no object %s", qPrintable(name));
    return found;
}


// Builds one products page per test. Members are destroyed in reverse order of declaration, so the
// content view goes first, then the model it was built from, and the folders, service and
// questions last.
struct Page {
    Page()
    {
        // The shared signer's public key goes into the work folder before the model is
        // constructed. It is therefore in place when the model starts, and the envelopes the tests
        // sign later can be checked against it.
        writeFile(folders.work() / "Resources/update-public-key.xml", sharedSigner().keyXML());
        AppEnvironment environment = folders.environment();
        // Sends the model's requests to the local test service, so they are answered by whatever
        // each test registers with service.answer.
        environment.transport = service.transportOptions();
        model = std::make_unique<AppModel>(environment, questions);
        // The page is chosen before ContentView is built, so currentPage() returns the products
        // page.
        model->setPage(kPageProducts);
        content = std::make_unique<ContentView>(*model);
        // The view is never shown. The fixed size gives every screenshot the same dimensions.
        content->resize(1080, 780);
    }
    // Every widget lookup in the tests starts from this page.
    QWidget* view() const { return content->currentPage(); }
    // Where the screenshots go when a folder is named.
    void shot(const char* name) const
    {
        // When the variable is unset or empty, nothing is saved.
        const QByteArray folder = qgetenv("CORVANTILE_SHOTS");
        if (!folder.isEmpty())
            content->grab().save(QString::fromUtf8(folder) + QLatin1Char('/') + QLatin1String(name) + ".png");
    }

    AppFolders folders;
    TestService service;
    ScriptedQuestions questions;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<ContentView> content;
};

} // namespace

class ProductsViewTest : public QObject {
    Q_OBJECT

private slots:
    void switchesRewriteThePreferencesAtOnce_data();
    void switchesRewriteThePreferencesAtOnce();
    void updateCardDownloadsThenRestarts();
    void productRows();
};

// Each row names the switch's action inside the settings menu, the menu text it must show, and the
// key it writes in native-preferences.json.
void ProductsViewTest::switchesRewriteThePreferencesAtOnce_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("key");
    QTest::newRow("metrics") << "metricsSwitch" << QStringLiteral("同步基础安装与在线统计（不含客户资料）")
                             << "metricsEnabled";
    QTest::newRow("products") << "productsSwitch" << QStringLiteral("自动获取产品更新") << "automaticProducts";
    QTest::newRow("downloads") << "downloadsSwitch" << QStringLiteral("自动下载应用更新，重启前由我确认")
                               << "automaticAppDownloads";
    QTest::newRow("notifications") << "notificationsSwitch" << QStringLiteral("新事项桌面通知")
                                   << "desktopNotifications";
}

void ProductsViewTest::switchesRewriteThePreferencesAtOnce()
{
    QFETCH(QString, action);
    QFETCH(QString, text);
    QFETCH(QString, key);
    // A fresh page per row, so the preferences file cannot exist yet.
    Page page;
    const fs::path file = page.folders.data() / "native-preferences.json";
    // Proves that the first trigger is what creates the file.
    QVERIFY(!fs::exists(file));
    auto* settings = child<QToolButton>(page.view(), QStringLiteral("settingsMenu"));
    QCOMPARE(settings->text(), QStringLiteral("设置"));
    auto* toggle = child<QAction>(settings->menu(), action);
    QCOMPARE(toggle->text(), text);
    // The switch starts on, so the first trigger turns it off.
    QVERIFY(toggle->isChecked());
    // trigger() flips the checked state and must write the file synchronously, because the file is
    // read before any event is processed.
    toggle->trigger();
    // Written at once, before any event is handled.
    const Record written = jsonRecord(readFile(file));
    QCOMPARE(written[key.toStdString()].get<bool>(), false);
    // The written record has exactly four top-level entries, however many switches have been
    // touched.
    QCOMPARE(written.size(), std::size_t(4));
    // A second trigger turns the switch back on, and the rewrite must also be visible at once.
    toggle->trigger();
    QCOMPARE(jsonRecord(readFile(file))[key.toStdString()].get<bool>(), true);
    // Lets any work the model started finish before the page is torn down.
    settle(*page.model);
}

void ProductsViewTest::updateCardDownloadsThenRestarts()
{
    Page page;
    // The card is only created once an update has been found.
    QVERIFY(!page.view()->findChild<QWidget*>(QStringLiteral("updateCard")));
    // With automatic downloads off, the check only offers the update, and the card shows a
    // download button instead of fetching the package itself.
    page.model->preferences().setAutomaticAppDownloads(false);
    // The same 4096 bytes go into the manifest and are served from the download path, so what the
    // manifest describes matches what arrives.
    const std::string package(4096, 'u');
    // The manifest is built for the updater's own architecture, so the release applies to the
    // machine running the test.
    const std::string arch = page.model->update().updater()->arch();
    const Json manifest = releaseManifest(3, arch, package);
    // The manifest is served inside the signer's envelope, matching the key written by Page.
    page.service.answer("GET", "/desktop/updates/mac-stable.json",
        ServiceReply::text(200, sharedSigner().envelope(manifest), "application/json"));
    page.service.answer("GET", "/api/public-download", ServiceReply::text(200, package, "application/zip"));
    page.model->update().checkApplication();
    settle(*page.model);

    QCOMPARE(child<QLabel>(page.view(), QStringLiteral("updateHeading"))->text(),
        QStringLiteral("Corvantile 0.3.0 已可用"));
    QStringList lines;
    // Collects every label's text in the card, so each release-note line is found whatever the
    // layout order.
    for (auto* label : child<QWidget>(page.view(), QStringLiteral("updateCard"))->findChildren<QLabel*>())
        lines << label->text();
    QVERIFY(lines.contains(QStringLiteral("· 更稳定的归档")));
    QVERIFY(lines.contains(QStringLiteral("· 修正提醒")));
    auto* install = child<QPushButton>(page.view(), QStringLiteral("installUpdate"));
    QCOMPARE(install->text(), QStringLiteral("下载应用更新"));
    page.shot("products-update-offered");
    // The click starts the download; settle waits for it to finish and for the model to store the
    // package.
    install->click();
    settle(*page.model);
    QVERIFY(page.model->update().updatePackage());
    QCOMPARE(child<QPushButton>(page.view(), QStringLiteral("installUpdate"))->text(), QStringLiteral("重启并更新"));
    // The scripted questions record no started process, so downloading alone does not restart; the
    // button only offers the restart.
    QVERIFY(page.questions.started.empty());
}

void ProductsViewTest::productRows()
{
    Page page;
    // The two payloads differ in length and content, so the prepared package cannot be confused
    // with the other product's.
    const std::string expert(300, 'e'), skill(200, 's');
    const Json list = catalogue(Json::array(
        { catalogueProduct("corvantile-team", "expert", expert), catalogueProduct("corvantile-doc", "skill", skill) }));
    page.service.answer("GET", "/desktop/products/stable.json",
        ServiceReply::text(200, sharedSigner().envelope(list), "application/json"));
    // Only the team product's package is served, and only that row is prepared below.
    page.service.answer(
        "GET", "/desktop/products/packages/corvantile-team/corvantile-team-1.0.0.zip", ServiceReply::text(200, expert, "application/zip"));
    child<QPushButton>(page.view(), QStringLiteral("checkProducts"))->click();
    // Checked right after the click, before any event runs: the button is disabled as soon as the
    // check starts.
    QVERIFY(!child<QPushButton>(page.view(), QStringLiteral("checkProducts"))->isEnabled());
    settle(*page.model);
    QCOMPARE(child<QLabel>(page.view(), QStringLiteral("productStatus"))->text(), QStringLiteral("已核对在线产品目录"));

    // Product rows are found by the object name "product-" followed by the product id.
    auto row = [&](const char* id) { return child<QWidget>(page.view(), QStringLiteral("product-") + id); };
    QVERIFY(row("corvantile-team")->findChild<QLabel*>(QStringLiteral("peopleIcon")));
    QVERIFY(row("corvantile-doc")->findChild<QLabel*>(QStringLiteral("documentIcon")));
    QCOMPARE(child<QLabel>(row("corvantile-team"), QStringLiteral("productState"))->text(),
        QStringLiteral("V1.0.0 · 尚未准备"));
    auto* prepare = child<QPushButton>(row("corvantile-team"), QStringLiteral("prepare-corvantile-team"));
    QCOMPARE(prepare->text(), QStringLiteral("准备并使用"));
    // Each row's button is named after its product; the icons are decoration.
    QSet<QString> names;
    // No two push buttons on the page may share an accessible name, so a screen reader can tell
    // each row's button apart.
    for (auto* button : page.view()->findChildren<QPushButton*>()) {
        const QString name = QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name);
        QVERIFY2(!names.contains(name), qPrintable(name));
        names.insert(name);
    }
    const QString teamName = QAccessible::queryAccessibleInterface(prepare)->text(QAccessible::Name);
    // The prefix "准备并使用：" is 6 characters long, so a size above 6 means the product's own name
    // follows it.
    QVERIFY2(teamName.startsWith(QStringLiteral("准备并使用：")) && teamName.size() > 6, qPrintable(teamName));
    // The row icon is marked invisible to accessibility, so screen readers skip it.
    QVERIFY(QAccessible::queryAccessibleInterface(row("corvantile-team")->findChild<QLabel*>("peopleIcon"))
                ->state()
                .invisible);
    page.shot("products-unprepared");

    // Preparing downloads the served zip; after settle, the row's state, its button text and the
    // footer are read again.
    prepare->click();
    settle(*page.model);
    QCOMPARE(child<QLabel>(row("corvantile-team"), QStringLiteral("productState"))->text(),
        QStringLiteral("V1.0.0 · 原包已准备"));
    QCOMPARE(child<QPushButton>(row("corvantile-team"), QStringLiteral("prepare-corvantile-team"))->text(),
        QStringLiteral("再次准备"));
    QCOMPARE(child<QPushButton>(row("corvantile-doc"), QStringLiteral("prepare-corvantile-doc"))->text(),
        QStringLiteral("准备并使用"));
    QCOMPARE(child<QLabel>(page.view(), QStringLiteral("productsFooter"))->text(),
        QStringLiteral("准备后在 WorkBuddy 粘贴并发送指令、核对后导入。原包已准备不等于已部署。产品更新与应用版本分开管理。"));
    page.shot("products-prepared");
}

QTEST_MAIN(ProductsViewTest)
#include "ProductsViewTest.moc"
