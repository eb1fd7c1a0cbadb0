#pragma once

#include <QWidget>

#include <cstdint>
#include <limits>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace corvantile {

class AccountController;

// The account page: e-mail code sign-in and sign-out. Its fields and the
// waiting time are forgotten when the page is left.
class AccountView : public QWidget {
    Q_OBJECT
public:
    explicit AccountView(AccountController& account, QWidget* parent = nullptr);

private:
    QWidget* signedInPanel();
    QWidget* signInPanel();
    void updateState();
    void updateCodeButton();
    void updateLoginButton();

    AccountController& m_account;
    // Milliseconds since 1970 before which no new code may be asked for.
    std::int64_t m_retryAt = std::numeric_limits<std::int64_t>::min();

    QWidget* m_signedIn = nullptr;
    QWidget* m_signIn = nullptr;
    QLabel* m_label = nullptr;
    QLabel* m_offline = nullptr;
    QLineEdit* m_email = nullptr;
    QCheckBox* m_accepted = nullptr;
    QPushButton* m_codeButton = nullptr;
    QLineEdit* m_code = nullptr;
    QPushButton* m_loginButton = nullptr;
    QTimer* m_tick = nullptr;
};

} // namespace corvantile
