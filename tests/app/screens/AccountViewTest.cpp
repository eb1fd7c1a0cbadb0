// The account page driven like a user would, against the local HTTPS test
// service and a throw-away keyring in a private D-Bus session
// (with-secret-service.sh).
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/model/AppModel.h"
#include "app/model/WorkspaceSession.h"
#include "app/model/AccountController.h"
#include "app/screens/AccountView.h"
#include "app/screens/ContentView.h"
#include "app/screens/MainWindow.h"
#include "core/online/Keychain.h"
#include "tests/app/AppFixture.h"
#include "tests/testservice/TestService.h"

using namespace corvantile;
using namespace corvantile::testing;

namespace {

// The label the code button shows whenever it is not counting down; the countdown tests compare
// against it to see the button return to rest.
const QString kRequestCode = QStringLiteral("获取验证码");
// The account label while signed out; the sign-out checks expect both the model and the window's
// account button to show it again.
const QString kSignIn = QStringLiteral("登录 / 注册");

// Waits up to 30 seconds until the model is neither working nor busy. It then processes pending
// events once, so that widgets updated through queued signals show the final state before the
// caller reads them.
void settle(AppModel& model)
{
    // The QTRY macro returns from settle on timeout, so a stuck request fails the calling test at
    // its next check.
    QTRY_VERIFY_WITH_TIMEOUT(!model.working() && !model.busy(), 30000);
    QCoreApplication::processEvents();
}

// Looks a widget up by object name anywhere under root. A missing name stops the whole run through
// qFatal instead of handing back null.
template <class T> T* child(QWidget* root, const char* name)
{
    auto* found = root->findChild<T*>(QString::fromLatin1(name));
    if (!found)
        qFatal("no widget %s", name);
    return found;
}

// Saves a picture of the window when a folder for them is named.
void shot(QWidget& window, const char* name)
{
    // Pictures are taken only when CORVANTILE_SHOTS names a folder; otherwise the call does
    // nothing, and ".png" is added to the given name.
    const QByteArray folder = qgetenv("CORVANTILE_SHOTS");
    if (!folder.isEmpty())
        window.grab().save(QString::fromUtf8(folder) + QLatin1Char('/') + QLatin1String(name) + ".png");
}

} // namespace

// Each slot builds its own model, folders and questions, so the only thing shared between cases is
// the keyring.
class AccountViewTest : public QObject {
    Q_OBJECT

private slots:
    // Clearing the keyring before and after each case means no case starts signed in from
    // credentials an earlier case stored.
    void init() { Keychain::remove(); }
    void cleanup() { Keychain::remove(); }
    void consentEnablesTheCodeButtonWhichCountsDown();
    void signInNeedsSixCharacters_data();
    void signInNeedsSixCharacters();
    void signInRestoreAndOfflineSignOut();
};

void AccountViewTest::consentEnablesTheCodeButtonWhichCountsDown()
{
    TestService service;
    // The service answers the code request with a retry delay of 2 seconds, which drives the
    // countdown checked below.
    service.setRetryAfter(Json(2));
    AppFolders folders;
    AppEnvironment environment = folders.environment();
    environment.transport = service.transportOptions();
    ScriptedQuestions questions;
    // ScriptedQuestions stands in for the user's dialogs, and the test reads back what it
    // recorded, such as opened links.
    AppModel model(environment, questions);
    AccountView view(model.account());
    view.show();

    auto* button = child<QPushButton>(&view, "requestCode");
    auto* consent = child<QCheckBox>(&view, "consent");
    QTest::keyClicks(child<QLineEdit>(&view, "email"), QStringLiteral("sales@example.com"));
    QCOMPARE(button->text(), kRequestCode);
    // An email alone is not enough; the button stays disabled until consent is ticked.
    QVERIFY(!button->isEnabled());
    consent->click();
    QVERIFY(button->isEnabled());
    consent->click();
    QVERIFY(!button->isEnabled());
    // Consent is clicked three times, an odd count, so it ends ticked before the request is sent.
    consent->click();

    button->click();
    // The button is disabled while the request runs, before any countdown starts.
    QVERIFY(!button->isEnabled()); // busy
    settle(model);
    QCOMPARE(model.message(), QStringLiteral("验证码已请求，请检查邮箱"));
    // Exactly one start request reached the service, so the single click did not send twice.
    QCOMPARE(service.requestsTo("/api/desktop/login/start").size(), std::size_t(1));
    // With the 2-second delay, the label counts 2, then 1, then returns to kRequestCode. Each step
    // is given 2500 ms, more than the one-second tick. The button stays disabled until the label
    // is back.
    QCOMPARE(button->text(), QStringLiteral("2秒后重试"));
    QVERIFY(!button->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(button->text(), QStringLiteral("1秒后重试"), 2500);
    QVERIFY(!button->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(button->text(), kRequestCode, 2500);
    QVERIFY(button->isEnabled());

    // The links lead under the service base URL.
    QTest::mouseClick(child<QPushButton>(&view, "usageLink"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(&view, "privacyLink"), Qt::LeftButton);
    // Both clicks are recorded in click order, so index 0 is the usage link and index 1 is the
    // privacy link.
    QCOMPARE(questions.opened.size(), std::size_t(2));
    QCOMPARE(questions.opened[0], model.serviceLink(QStringLiteral("/usage")));
    QCOMPARE(questions.opened[1], model.serviceLink(QStringLiteral("/privacy")));
}

void AccountViewTest::signInNeedsSixCharacters_data()
{
    // Each row gives a code and whether sign-in should be enabled for it.
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("enabled");
    // Five and seven characters are both refused, so the rule is exactly six, not at least six.
    QTest::newRow("five") << QStringLiteral("12345") << false;
    QTest::newRow("seven") << QStringLiteral("1234567") << false;
    QTest::newRow("six digits") << QStringLiteral("123456") << true;
    // Three CJK characters plus "ab!" make six QString characters, so the count is of characters,
    // with no digit rule.
    QTest::newRow("six of any kind") << QStringLiteral("验证码ab!") << true;
}

void AccountViewTest::signInNeedsSixCharacters()
{
    QFETCH(QString, code);
    AppFolders folders;
    ScriptedQuestions questions;
    // No service or transport is set, because only the button state is checked and nothing is
    // sent.
    AppModel model(folders.environment(), questions);
    AccountView view(model.account());
    // Typed text is ASCII only in the test library; the field sees the same change.
    child<QLineEdit>(&view, "code")->setText(code);
    // No email or consent is entered, so the enabled state here depends on the code field alone.
    QTEST(child<QPushButton>(&view, "signIn")->isEnabled(), "enabled");
}

void AccountViewTest::signInRestoreAndOfflineSignOut()
{
    TestService service;
    AppFolders folders;
    AppEnvironment environment = folders.environment();
    environment.transport = service.transportOptions();
    ScriptedQuestions questions;
    {
        AppModel model(environment, questions);
        model.setPage(kPageAccount);
        ContentView content(model);
        content.resize(1080, 780);
        // setPage before the ContentView is built makes its current page the account view; the
        // cast yields null if it is another page.
        auto* view = qobject_cast<AccountView*>(content.currentPage());
        QVERIFY(view);
        shot(content, "account-signed-out");
        QTest::keyClicks(child<QLineEdit>(view, "email"), QStringLiteral("sales@example.com"));
        child<QCheckBox>(view, "consent")->click();
        child<QPushButton>(view, "requestCode")->click();
        settle(model);
        // The code is the one the test service issued for the request above, typed as a user
        // would.
        QTest::keyClicks(child<QLineEdit>(view, "code"), QString::fromStdString(service.code()));
        child<QPushButton>(view, "signIn")->click();
        settle(model);
        QCOMPARE(model.message(), QStringLiteral("已登录，凭据由系统钥匙串保存"));
        QVERIFY(model.account().loggedIn());
        // After sign-in the label is a masked account name containing "***", not the signed-out
        // text. Both the view's label and the window's account button show that same string.
        QVERIFY(model.account().accountLabel() != kSignIn);
        QVERIFY(model.account().accountLabel().contains(QStringLiteral("***")));
        QCOMPARE(child<QPushButton>(&content, "accountButton")->text(), model.account().accountLabel());
        QVERIFY(child<QWidget>(view, "signInPanel")->isHidden());
        QCOMPARE(child<QLabel>(view, "accountLabel")->text(), model.account().accountLabel());
        QVERIFY(child<QLabel>(view, "offlineLine")->isHidden());
        // The code field is emptied after a successful sign-in.
        QVERIFY(child<QLineEdit>(view, "code")->text().isEmpty());
        shot(content, "account-signed-in");

        child<QPushButton>(view, "openWebsite")->click();
        settle(model);
        QCOMPARE(model.message(), QStringLiteral("已请求打开官网账户"));
        // The website link is read back from the last URL ScriptedQuestions recorded; its path
        // must contain "/desktop-signin#".
        QVERIFY(questions.opened.back().toString().contains(QStringLiteral("/desktop-signin#")));
    }

    // A new model brings the session back from the keyring; with the service
    // gone it is shown as offline.
    service.stop();
    // The service is stopped first, so restoring can only come from the keyring and the model
    // marks the account offline.
    AppModel model(environment, questions);
    model.setPage(kPageAccount);
    ContentView content(model);
    bool restored = false;
    // restore reports completion through the callback, so the wait is on the flag and not on the
    // model's busy state.
    model.account().restore([&] { restored = true; });
    QTRY_VERIFY_WITH_TIMEOUT(restored, 30000);
    QVERIFY(model.account().loggedIn());
    QVERIFY(model.account().accountOffline());
    auto* view = qobject_cast<AccountView*>(content.currentPage());
    QVERIFY(!child<QLabel>(view, "offlineLine")->isHidden());
    content.resize(1080, 780);
    shot(content, "account-offline");
    QCOMPARE(child<QPushButton>(&content, "accountButton")->text(), model.account().accountLabel());

    // Signing out offline raises, but the display follows the local sign-out.
    child<QPushButton>(view, "signOut")->click();
    settle(model);
    QVERIFY(!model.account().loggedIn());
    QCOMPARE(model.account().accountLabel(), kSignIn);
    QCOMPARE(child<QPushButton>(&content, "accountButton")->text(), kSignIn);
    QVERIFY(!child<QWidget>(view, "signInPanel")->isHidden());
    // Signing out with the service gone does not produce the normal sign-out message. Some other
    // message is still shown, yet the account is signed out locally and the sign-in panel is back.
    QVERIFY(model.message() != QStringLiteral("已退出本机账号"));
    QVERIFY(!model.message().isEmpty());
}

QTEST_MAIN(AccountViewTest)
#include "AccountViewTest.moc"
