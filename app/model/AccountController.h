#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "app/model/SerialQueue.h"

namespace corvantile {

class AccountService;
class AppModel;
struct AccountSession;

// The account page's state and operations. The account service blocks on the
// network and the secret store, so every call runs on this controller's queue.
class AccountController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString accountLabel READ accountLabel NOTIFY accountLabelChanged)
    Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY loggedInChanged)

public:
    explicit AccountController(AppModel& app);
    ~AccountController() override;

    AppModel& app() const { return m_app; }
    // The signed-in account's masked address, else "登录 / 注册".
    const QString& accountLabel() const { return m_accountLabel; }
    bool loggedIn() const { return m_loggedIn; }
    // The signed-in session could not be confirmed with the service.
    bool accountOffline() const;

    // Brings back the signed-in session (once, when the main window is shown).
    // `done` (optional) is called on the UI thread when it has finished.
    void restore(std::function<void()> done = {});
    // "获取验证码": `requested` receives the seconds to wait before asking again.
    void requestCode(const QString& email, bool accepted, std::function<void(int)> requested);
    // "验证并登录": `signedIn` runs after a successful sign-in.
    void login(const QString& code, std::function<void()> signedIn = {});
    // "退出登录": the displayed account follows the service whether it succeeds or not.
    void logout();
    // "打开官网账户": opens the website signed in.
    void openWebsite();

    bool working() const { return m_queue.busy(); }

signals:
    void accountLabelChanged();
    void loggedInChanged();

private:
    void setAccount(const std::optional<AccountSession>& session);

    AppModel& m_app;
    std::shared_ptr<AccountService> m_account;
    SerialQueue m_queue;
    QString m_accountLabel;
    bool m_loggedIn = false;
    // The service's offline flag as last read on the UI thread.
    bool m_accountOffline = false;
};

} // namespace corvantile
