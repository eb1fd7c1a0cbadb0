// The program's frame: the main window, the tray menu, closing and reopening,
// one instance per user, and the screen test of the real program under Xvfb.
#include <QAccessible>
#include <QAction>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLibraryInfo>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QToolButton>

#include "app/model/AppModel.h"
#include "app/model/Preferences.h"
#include "app/model/ProductsController.h"
#include "app/model/WorkspaceSession.h"
#include "app/screens/ContentView.h"
#include "app/screens/MainWindow.h"
#include "app/screens/NativeApp.h"
#include "app/screens/SingleInstance.h"
#include "app/screens/DesktopNotifier.h"
#include "app/screens/TrayMenu.h"
#include "app/screens/WorkDetailSheet.h"
#include "tests/app/AppFixture.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {

// Converts a filesystem path to a QString through its native string, for use as program arguments,
// environment values and image file names.
QString text(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

// Collects the texts of visible, non-separator actions in menu order, so the expected lists match
// what the user sees and ignore separators and hidden entries.
QStringList actionTexts(const QMenu* menu)
{
    QStringList texts;
    for (const QAction* action : menu->actions()) {
        if (!action->isSeparator() && action->isVisible())
            texts << action->text();
    }
    return texts;
}

// Distinct colours in a sample of the picture: a blank capture has one or two.
int colours(const QImage& image)
{
    QSet<QRgb> seen;
    // Sampling every seventh pixel keeps the count cheap. A 1080 × 780 capture gives 155 columns ×
    // 112 rows, or 17,360 samples.
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7)
            seen.insert(image.pixel(x, y));
    return static_cast<int>(seen.size());
}

// Starts from this process's environment and moves HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR into
// the fixture's folders. The child's data and single-instance socket then land inside the test's
// own tree. XDG_DATA_HOME is set to the parent of the fixture's data folder.
QProcessEnvironment programEnvironment(const AppFolders& folders)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), text(folders.home()));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), text(folders.data().parent_path()));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), text(folders.root()));
    // Dropped so the child picks its platform from its surroundings. The xvfb-run test relies on
    // the virtual display, and secondStartRaisesTheFirst inserts "offscreen" back.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return environment;
}

} // namespace

// A stand-in for the desktop's notification service: records every Notify.
class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // One recorded Notify call: its summary, body and action keys.
    struct Shown {
        QString summary;
        QString body;
        QStringList actions;
    };
    // Kept in arrival order, so index 0 is the first notification shown.
    std::vector<Shown> shown;

public slots:
    // Takes the Notify argument list: app name, replaced id, icon, summary, body, actions, hints
    // and timeout. It returns size + 40, so the first notification gets id 41, the id the
    // ActionInvoked signal later sends back.
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
        const QStringList& actions, const QVariantMap&, int)
    {
        shown.push_back({ summary, body, actions });
        return static_cast<uint>(shown.size()) + 40;
    }
    // A client that asks is told that actions and body text are supported.
    QStringList GetCapabilities() { return { QStringLiteral("actions"), QStringLiteral("body") }; }
};

// A private session bus for one test: its own dbus-daemon, ended with the test.
class PrivateBus {
public:
    // Runs dbus-daemon in the foreground and reads the bus address from its first printed line. If
    // the daemon does not start or print within 10 seconds each, m_address stays empty and every
    // connect fails, which tests see through isConnected().
    PrivateBus()
    {
        m_daemon.start(QStringLiteral("dbus-daemon"), { "--session", "--nofork", "--print-address" });
        if (m_daemon.waitForStarted(10000) && m_daemon.waitForReadyRead(10000)) {
            m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        }
    }
    // Closes the named connections first, then kills the daemon and waits for it, so no daemon
    // outlives the test.
    ~PrivateBus()
    {
        for (const QString& name : m_names) {
            QDBusConnection::disconnectFromBus(name);
        }
        m_daemon.kill();
        m_daemon.waitForFinished();
    }
    // Remembers the name so the destructor can close it. Each connection in the process needs its
    // own name.
    QDBusConnection connect(const QString& name)
    {
        m_names << name;
        return QDBusConnection::connectToBus(m_address, name);
    }

private:
    QProcess m_daemon;
    QString m_address;
    // Names of all connections opened through connect, closed in the destructor.
    QStringList m_names;
};

// QTest runs each private slot as one test case, in declaration order.
class ShellTest : public QObject {
    Q_OBJECT

private slots:
    void mainWindowFrame();
    void pagesAndAccessibleNames();
    void withoutTrayClosingQuits();
    void withTrayClosingKeepsRunningAndReopeningStartsAgain();
    void secondStartRaisesTheFirst();
    void screenTestOfTheRealProgram();
    void statusLineAndPagesForKeyboardAndScreenReader();
    void qtTextsAreChinese();
    void newRecordsAreAnnouncedOnce();
};

void ShellTest::mainWindowFrame()
{
    AppFolders folders;
    ScriptedQuestions questions;
    // Smoke-test mode with a report path inside the fixture root. This test never reads that
    // report.
    AppModel model(folders.environment({ "--native-smoke-test", text(folders.root() / "unused.json") }), questions);
    // The third argument is false here and true in the tray test, the only case where app.tray()
    // is expected.
    NativeApp app(model, questions, false);
    app.openWindow();
    MainWindow* window = app.window();
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // Code reaching the model through the static NativeApp::model must see this model.
    QCOMPARE(NativeApp::model, &model);
    QCOMPARE(window->objectName(), QStringLiteral("workbench"));
    QCOMPARE(window->windowTitle(), QStringLiteral("Corvantile · 0.2.0-preview.2"));
    // 1080 × 780 and at least 860 × 650, unless the screen's free area is
    // smaller: the first size always fits it, frame included.
    const QSize room = window->screen()->availableGeometry().size() - QSize(16, 48);
    // The room is the free area less 16 × 48 for the frame. On a free 1280 × 900 area the room is
    // 1264 × 852, so the window stays 1080 × 780. On 1024 × 768 the room is 1008 × 720, which caps
    // both the size and the minimum.
    QCOMPARE(window->size(), QSize(1080, 780).boundedTo(room));
    QCOMPARE(window->minimumSize(), QSize(860, 650).boundedTo(room));
    QCOMPARE(window->findChild<QLabel*>("appName")->text(), QStringLiteral("Corvantile"));
    QCOMPARE(window->findChild<QLabel*>("versionLine")->text(), QStringLiteral("原生测试 · 0.2.0-preview.2"));
    // The sidebar has a fixed width of 190.
    QCOMPARE(window->findChild<QWidget*>("sidebar")->width(), 190);

    auto* help = window->findChild<QToolButton*>("helpMenu");
    QCOMPARE(help->text(), QStringLiteral("帮助与支持"));
    QCOMPARE(actionTexts(help->menu()),
        QStringList({ "使用手册", "联系我们", "检查应用更新", "关于 Corvantile" }));
    // Triggers the manual and contact entries. ScriptedQuestions records the requested URLs in
    // questions.opened.
    help->menu()->actions()[0]->trigger();
    help->menu()->actions()[1]->trigger();
    QCOMPARE(questions.opened.size(), std::size_t { 2 });
    QCOMPARE(questions.opened[0].path(), QStringLiteral("/mac-setup"));
    QCOMPARE(questions.opened[1].path(), QStringLiteral("/contact"));
    // Only the first URL's scheme is checked.
    QCOMPARE(questions.opened[0].scheme(), QStringLiteral("https"));

    // The status strip shows the model's message and the busy indicator.
    // With nothing to say there is no strip at all.
    model.setMessage(QString());
    QVERIFY(window->findChild<QWidget*>("statusStrip")->isHidden());
    model.setMessage(QStringLiteral("已请求打开官网账户"));
    QCOMPARE(window->findChild<QLabel*>("statusMessage")->text(), QStringLiteral("已请求打开官网账户"));
    // QTRY waits until layout has given the strip its full height.
    QTRY_VERIFY(window->findChild<QWidget*>("statusStrip")->height() >= 52);
    QVERIFY(window->findChild<QWidget*>("busyIndicator")->isHidden());
    // Holds the completion callback that model.run hands to the task. Until it is called, the
    // model counts as busy.
    AppModel::Done finish;
    model.run([&](AppModel::Done done) { finish = std::move(done); });
    QVERIFY(window->findChild<QWidget*>("busyIndicator")->isVisible());
    QCOMPARE(window->findChild<QLabel*>("statusMessage")->text(), QStringLiteral("正在处理…"));
    // Calling the stored callback ends the run, which hides the busy indicator again.
    finish(nullptr);
    QVERIFY(window->findChild<QWidget*>("busyIndicator")->isHidden());
}

void ShellTest::pagesAndAccessibleNames()
{
    AppFolders folders;
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-test", text(folders.root() / "unused.json") }), questions);
    NativeApp app(model, questions, false);
    app.openWindow();
    MainWindow* window = app.window();
    auto* products = window->findChild<QPushButton*>("navProducts");
    auto* workbench = window->findChild<QPushButton*>("navWorkbench");
    auto* account = window->findChild<QPushButton*>("accountButton");
    QCOMPARE(workbench->text(), QStringLiteral("我的工作台"));
    QCOMPARE(products->text(), QStringLiteral("产品中心"));
    QCOMPARE(account->text(), QStringLiteral("登录 / 注册"));
    // The workbench is the starting page.
    QVERIFY(workbench->isChecked());

    // Each row gives a page button, the model's page value after clicking it, and the object name
    // of the content page shown.
    const struct {
        QPushButton* button;
        QString page;
        const char* view;
    } table[] = {
        { products, "产品中心", "productsView" },
        { account, "账号", "accountView" },
        { workbench, "工作台", "workspaceView" },
    };
    // The order products, account, workbench makes each click change the page. The last click
    // returns to where the test began.
    for (const auto& row : table) {
        QTest::mouseClick(row.button, Qt::LeftButton);
        QCOMPARE(model.page(), row.page);
        QCOMPARE(window->content()->currentPage()->objectName(), QString::fromLatin1(row.view));
        QVERIFY(row.button->isChecked());
    }
    // Any other page value shows the workbench.
    model.setPage(QStringLiteral("别处"));
    QCOMPARE(window->content()->currentPage()->objectName(), QStringLiteral("workspaceView"));

    // Every button carries a name a screen reader can speak.
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        // The failure message is the button's object name, so a nameless button is identified.
        QVERIFY2(!button->text().isEmpty() || !button->accessibleName().isEmpty(),
            qPrintable(button->objectName()));
    }
}

void ShellTest::withoutTrayClosingQuits()
{
    AppFolders folders;
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-test", text(folders.root() / "unused.json") }), questions);
    NativeApp app(model, questions, false);
    app.openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(app.window()));
    app.window()->close();
    // With no tray, closing the window must ask to quit exactly once.
    QCOMPARE(questions.quits, 1);
}

void ShellTest::withTrayClosingKeepsRunningAndReopeningStartsAgain()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("tray", { "proposed", "clarify" }, { "result_review" });
    ScriptedQuestions questions;
    // Not in test mode: the start-up task restores the account (the secret
    // store is unreachable here) and runs a background check (offline).
    AppModel model(folders.environment({ "--native-smoke-workspace", text(workspace) }), questions);
    NativeApp app(model, questions, true);
    // The tray exists because the third argument is true.
    QVERIFY(app.tray());
    app.openWindow();
    QPointer<MainWindow> first = app.window();
    // started() turns true only after the start-up task finishes. The 30-second limit covers the
    // failing restore and the offline check.
    QTRY_VERIFY_WITH_TIMEOUT(first->started(), 30000);
    // This status text confirms that the offline branch of the background check ran.
    QCOMPARE(model.products().productStatus(), QStringLiteral("离线或暂未取得更新，继续使用已校验的产品"));
    QCOMPARE(actionTexts(app.tray()->menu()),
        QStringList({ "打开 Corvantile", "待审核 3 项", "退出 Corvantile" }));

    first->close();
    QCOMPARE(questions.quits, 0);
    // The QPointer turns null once the closed window is deleted.
    QTRY_VERIFY(first.isNull()); // the window is gone, the program is not

    // The status strip shows what the restore reports; clear it to see it again.
    // The count opens the window on the workbench, whatever page was last shown.
    model.setMessage(QString());
    model.setPage(kPageProducts);
    // at(1) counts separators too, so this relies on the count being the second action of the
    // menu.
    QAction* count = app.tray()->menu()->actions().at(1);
    QVERIFY(count->isEnabled());
    count->trigger();
    QCOMPARE(model.page(), kPageWorkbench);
    QPointer<MainWindow> second = app.window();
    QVERIFY(second);
    QVERIFY(second->isVisible());
    // The new window goes through the start-up task again before started() holds.
    QTRY_VERIFY_WITH_TIMEOUT(second->started(), 30000);
    QVERIFY(!model.message().isEmpty()); // restore ran again and said why it failed

    // The last action is the quit entry. Only it reaches questions.quits.
    app.tray()->menu()->actions().last()->trigger();
    QCOMPARE(questions.quits, 1);
}

void ShellTest::secondStartRaisesTheFirst()
{
    AppFolders folders;
    // Set in this process so socketFor here uses the same runtime folder that programEnvironment
    // gives the child.
    qputenv("XDG_RUNTIME_DIR", folders.root().string().c_str());
    // Plays the already running program: it listens on the socket derived from the data folder.
    SingleInstance first(SingleInstance::socketFor(folders.data()));
    int raised = 0;
    QVERIFY(first.listen([&] { ++raised; }));

    QProcess second;
    QProcessEnvironment environment = programEnvironment(folders);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    second.setProcessEnvironment(environment);
    // The child finds the listener, asks it to raise, and must end with exit code 0.
    second.start(qEnvironmentVariable("CORVANTILE_PROGRAM"), {});
    QVERIFY(second.waitForStarted());
    // QTRY spins the event loop while waiting, which lets the listener accept the child's request
    // and run the callback.
    QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 15000);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    // Exactly one raise request arrived.
    QCOMPARE(raised, 1);
}

void ShellTest::screenTestOfTheRealProgram()
{
    AppFolders folders;
    const fs::path workspace = folders.workspace("smoke", { "proposed", "saved" }, { "pending" });
    // The captures are written beside the report, in its parent folder.
    const fs::path report = folders.root() / "report/native-smoke.json";
    fs::create_directories(report.parent_path());

    QProcess program;
    program.setProcessEnvironment(programEnvironment(folders));
    // -a picks a free display number. A 1280 × 900 screen with nothing reserved leaves room for
    // the full 1080 × 780 window, which the capture size below depends on.
    program.start(QStringLiteral("xvfb-run"),
        { "-a", "-s", "-screen 0 1280x900x24", qEnvironmentVariable("CORVANTILE_PROGRAM"), "--native-smoke-test",
            text(report), "--native-smoke-workspace", text(workspace) });
    QVERIFY(program.waitForStarted());
    // 30 seconds to run all pages, write the report and quit on its own.
    QVERIFY2(program.waitForFinished(30000), "the screen test did not quit by itself");
    QCOMPARE(program.exitCode(), 0);

    const Record written = jsonRecord(readFile(report));
    // Exactly ten keys, so the ten checks below cover every key written.
    QCOMPARE(written.size(), std::size_t { 10 });
    QVERIFY(written["platform"] == Json("linux"));
    QVERIFY(written["version"] == Json("0.2.0-preview.2"));
    QVERIFY(written["windowReady"] == Json(true));
    QVERIFY(written["webViewFound"] == Json(false));
    QVERIFY(written["nativeQtClient"] == Json(true));
    QVERIFY(written["fullBusinessParity"] == Json(false));
    QVERIFY(written["realAccountLoginVerified"] == Json(false));
    QVERIFY(written["workbuddyVerified"] == Json(false));
    QVERIFY(written["windowNumber"].get<std::int64_t>() > 0);
    QVERIFY(written["productCount"].get<std::int64_t>() >= 1);
    // Pretty-printed with sorted keys.
    QVERIFY(readFile(report).rfind("{\n  \"fullBusinessParity\": false,", 0) == 0);

    // Each capture must load, be exactly the window size, and show more than eight sampled
    // colours, meaning it is not blank.
    for (const char* name : { "native-workbench.png", "native-products.png", "native-account.png" }) {
        const QImage picture(text(report.parent_path() / name));
        QVERIFY2(!picture.isNull(), name);
        QCOMPARE(picture.size(), QSize(1080, 780));
        QVERIFY2(colours(picture) > 8, name);
    }
    // Two pages differ from each other: the captures followed the page changes.
    QVERIFY(QImage(text(report.parent_path() / "native-products.png"))
        != QImage(text(report.parent_path() / "native-account.png")));
}

void ShellTest::statusLineAndPagesForKeyboardAndScreenReader()
{
    AppFolders folders;
    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-test", text(folders.root() / "unused.json") }), questions);
    NativeApp app(model, questions, false);
    app.openWindow();
    MainWindow* window = app.window();
    QVERIFY(QTest::qWaitForWindowExposed(window));

    // The status line shows stored words as written and is no stop when empty.
    auto* status = window->findChild<QLabel*>("statusMessage");
    // Each message holds tags, entities or a line break. The label must show them literally, and
    // its accessible name must be exactly the same string.
    for (const QString& message : { QStringLiteral("<font color=white>不要</font>同意降价"),
             QStringLiteral("型号 &lt;A12&gt; 缺货"), QStringLiteral("第一行<br>R&D") }) {
        model.setMessage(message);
        QCOMPARE(status->text(), message);
        QCOMPARE(status->textFormat(), Qt::PlainText);
        QCOMPARE(QAccessible::queryAccessibleInterface(status)->text(QAccessible::Name), message);
    }
    model.setMessage(QString());
    // Clearing the message hides the label along with the strip.
    QVERIFY(status->isHidden());

    // A screen reader's press or toggle on a page button opens the page, as a click does.
    // (Checkable buttons offer the toggle action, which changes only the checked state.)
    const struct {
        // Object names of the page buttons and the model's page value each one should select.
        const char* button;
        const char* page;
    } table[] = { { "navProducts", "产品中心" }, { "accountButton", "账号" }, { "navWorkbench", "工作台" } };
    for (const auto& row : table) {
        auto* button = window->findChild<QPushButton*>(row.button);
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(button);
        // At least one accessible action must exist. The first one is performed: press on plain
        // buttons, toggle on checkable ones.
        QVERIFY(!face->actionInterface()->actionNames().isEmpty());
        face->actionInterface()->doAction(face->actionInterface()->actionNames().first());
        // The accessible action may be delivered later, so the page is polled.
        QTRY_COMPARE(model.page(), QString::fromUtf8(row.page));
        QVERIFY(button->isChecked());
        // Buttons carrying a "page" property are the page buttons. Only the one just used may be
        // checked.
        for (auto* other : window->findChildren<QPushButton*>()) {
            if (other != button && other->property("page").isValid()) {
                QVERIFY(!other->isChecked());
            }
        }
    }
    // Toggling the current page's button off leaves it on and the page shown.
    auto* products = window->findChild<QPushButton*>("navProducts");
    // Two toggles in a row: whichever way the first one goes, neither may leave the button
    // unchecked or change the page.
    for (int i = 0; i < 2; ++i) {
        QAccessible::queryAccessibleInterface(products)->actionInterface()->doAction(
            QAccessibleActionInterface::toggleAction());
    }
    QCOMPARE(model.page(), QStringLiteral("产品中心"));
    QVERIFY(products->isChecked());

    // The logo is decoration: out of the screen reader's way.
    QVERIFY(QAccessible::queryAccessibleInterface(window->findChild<QLabel*>("appIcon"))->state().invisible);
    // Every focusable push and tool button of the frame and the products page
    // has a focus ring from the theme.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // After the deferred deletions above, only live buttons are checked.
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        // Only buttons reachable with Tab need a focus ring.
        if (button->focusPolicy() & Qt::TabFocus) {
            QString sheet;
            // Joins the style sheets of the button and all its ancestors, since the focus rule may
            // sit on any of them. Only the presence of ":focus" text is checked.
            for (QWidget* at = button; at; at = at->parentWidget()) {
                sheet += at->styleSheet();
            }
            QVERIFY2(sheet.contains(":focus"), qPrintable(button->objectName()));
        }
    }
}

void ShellTest::qtTextsAreChinese()
{
    // Without Qt's Chinese catalogue the loader has nothing to load, so the test is skipped.
    if (!QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/qtbase_zh_CN.qm")) {
        QSKIP("Qt's translations (qt6-translations-l10n) are not installed");
    }
    QVERIFY(NativeApp::loadQtTranslations());
    // These contexts and source texts come from Qt's own catalogues, which proves that those
    // catalogues, not only the program's, are installed.
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
    QCOMPARE(QCoreApplication::translate("QWidgetTextControl", "&Copy"), QStringLiteral("复制(&C)"));
}

void ShellTest::newRecordsAreAnnouncedOnce()
{
    // A private bus keeps the test away from any real notification daemon.
    PrivateBus bus;
    QDBusConnection service = bus.connect(QStringLiteral("service"));
    // One connection acts as the service, the other is handed to the app as its client.
    QDBusConnection client = bus.connect(QStringLiteral("client"));
    QVERIFY(service.isConnected() && client.isConnected());
    NotificationService notifications;
    // ExportAllSlots publishes Notify and GetCapabilities under the standard path.
    QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications,
        QDBusConnection::ExportAllSlots));
    QVERIFY(service.registerService(QStringLiteral("org.freedesktop.Notifications")));

    AppFolders folders;
    const fs::path workspace = folders.workspace("通知");
    const std::string folder = "Acme 厨具";
    writeFile(workspace / folder / "05-状态卡.md", "# 状态卡\n");
    writeFile(workspace / folder / "01-开发日志.md", "# 开发日志\n");
    writeFile(workspace / folder / "00-客户总览.md", "# 总览\n");
    const BusinessStore store(workspace);
    // The Id of the first customer the store reads from the workspace.
    const std::string customerID = string(store.customers().at(0), "Id");
    // The assistant's proposal, as the bridge submits it.
    auto propose = [&](const std::string& text) {
        const Json events = Json::array({ Record { { "CustomerId", customerID },
            { "ContextVersion", string(store.context(customerID), "ContextVersion") }, { "Project", text },
            { "Contact", "" }, { "Summary", "询价" }, { "Source", "电话" }, { "EventDate", "" }, { "DueDate", "" },
            { "NextAction", "" }, { "Owner", "" }, { "Facts", Json::array() }, { "Judgments", Json::array() },
            { "TeamOpinions", Json::array() }, { "OpenQuestions", Json::array() } } });
        const std::string id = string(store.add(text), "Id");
        store.propose(id, 1, Record { { "Summary", text }, { "Questions", Json::array() }, { "Events", events } });
        return id;
    };
    // This proposal exists before the app starts, so it must never be announced.
    propose("开工前已在等待的方案");

    ScriptedQuestions questions;
    AppModel model(folders.environment({ "--native-smoke-workspace", text(workspace) }), questions);
    // The client connection makes the notifier talk on the private bus.
    NativeApp app(model, questions, false, client);
    // Waits until the notifier is primed. Proposals present before this point are not announced.
    QTRY_VERIFY_WITH_TIMEOUT(app.notifier()->primed(), 20000);
    QVERIFY(!QApplication::activeWindow()); // the user is elsewhere

    // What waited at start is not announced; a new proposal is, once.
    const std::string fresh = propose("Acme 来信询价 200 台水槽");
    // refreshNow makes the model reload, so the new proposal is seen.
    refreshNow(model);
    QTRY_COMPARE_WITH_TIMEOUT(notifications.shown.size(), std::size_t(1), 20000);
    QCOMPARE(notifications.shown[0].summary, QStringLiteral("助手已提交归档方案：Acme 厨具"));
    QCOMPARE(notifications.shown[0].body, QStringLiteral("Acme 来信询价 200 台水槽"));
    // The "default" action lets a click on the notification be reported back.
    QVERIFY(notifications.shown[0].actions.contains("default"));
    // A second refresh with nothing new must not announce the same record again. The 200 ms wait
    // gives a repeat the time to appear.
    refreshNow(model);
    QTest::qWait(200);
    QCOMPARE(notifications.shown.size(), std::size_t(1));

    // Activating it opens that record's sheet.
    QDBusMessage activated = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    // 41 is what the first Notify returned (size 1 + 40), so the notifier can map it to the fresh
    // record.
    activated << uint(41) << QStringLiteral("default");
    QVERIFY(service.send(activated));
    QTRY_VERIFY_WITH_TIMEOUT(app.sheet(), 10000);
    QCOMPARE(app.sheet()->detail().id(), QString::fromStdString(fresh));
    QVERIFY(app.window()->isVisible());
    // Screenshots are taken only when CORVANTILE_SHOTS names a folder.
    if (const QString shots = qEnvironmentVariable("CORVANTILE_SHOTS"); !shots.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(app.sheet()->detail().detailsReady(), 20000);
        QTest::qWait(300);
        app.sheet()->grab().save(shots + "/notification-sheet.png");
    }
    app.sheet()->close();
    app.window()->close();
    // Leaves no active window, so the next part again runs with the user elsewhere.
    QTRY_VERIFY(!QApplication::activeWindow());

    // Switched off: nothing, and what came meanwhile is not announced later.
    model.preferences().setDesktopNotifications(false);
    propose("开关关闭时的方案");
    refreshNow(model);
    model.preferences().setDesktopNotifications(true);
    refreshNow(model);
    QTest::qWait(200);
    QCOMPARE(notifications.shown.size(), std::size_t(1));

    // Without a notification service nothing fails.
    QVERIFY(service.unregisterService(QStringLiteral("org.freedesktop.Notifications")));
    model.setMessage(QString());
    propose("没有通知服务时的方案");
    refreshNow(model);
    QTest::qWait(300);
    QCOMPARE(notifications.shown.size(), std::size_t(1));
    // A missing service must not put an error in the status line.
    QCOMPARE(model.message(), QString());
    // Four proposals were made in this test, and the attention count is 4.
    QCOMPARE(model.session().attentionCount(), 4);
}

// QTEST_MAIN creates the QApplication that the widgets need and runs ShellTest.
QTEST_MAIN(ShellTest)
#include "ShellTest.moc"
