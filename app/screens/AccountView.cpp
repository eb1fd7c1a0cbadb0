/*
 * Shows the account screen as one of two panels: a signed-in panel with the account label, an
 * offline hint and website and sign-out buttons, or a sign-in panel with email, consent, a code
 * request with a retry countdown, and a code field that submits the code to sign in.
 * AccountController holds the state. Its loggedInChanged and accountLabelChanged signals switch
 * panels through updateState, and the app's busyChanged re-gates both buttons. A one-second timer
 * redraws the code button so the countdown advances. Controller callbacks hold a QPointer and do
 * nothing if the view is gone before they run.
 */
#include "app/screens/AccountView.h"

#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

#include "app/model/AccountController.h"
#include "app/model/AppModel.h"
#include "app/model/UserQuestions.h"
#include "app/screens/Theme.h"
#include "app/screens/Widgets.h"

namespace corvantile {

namespace {

const QString kTitle = QStringLiteral("你的账号，持续连接。");
const QString kLead = QStringLiteral("官网与客户端使用同一账号，登录凭据保存在系统钥匙串。");
const QString kOfflineLine = QStringLiteral("当前离线显示上次登录；联网后重新核对会话。");
const QString kOpenWebsite = QStringLiteral("打开官网账户");
const QString kSignOut = QStringLiteral("退出登录");
const QString kEmailPlaceholder = QStringLiteral("联系邮箱");
const QString kConsent = QStringLiteral("我已阅读并同意使用许可和隐私说明");
const QString kUsage = QStringLiteral("使用许可");
const QString kPrivacy = QStringLiteral("隐私说明");
const QString kRequestCode = QStringLiteral("获取验证码");
// Appended by updateCodeButton to the remaining whole seconds, so 42 seconds left reads as "42"
// followed by this text.
const QString kRetryLater = QStringLiteral("秒后重试");
const QString kCodePlaceholder = QStringLiteral("六位验证码");
const QString kVerify = QStringLiteral("验证并登录");
const QString kNote = QStringLiteral("首次邮箱验证可创建账号；验证邮件与网站服务一致。原 Electron "
                                     "加密凭据保留，原生版首次可能需要重新验证邮箱。");

// The placeholder also serves as the accessible name, since the field has no separate label.
QLineEdit* field(const QString& placeholder, const QString& name, int maxWidth, QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setPlaceholderText(placeholder);
    edit->setAccessibleName(placeholder);
    edit->setMaximumWidth(maxWidth);
    edit->setMinimumHeight(32);
    edit->setStyleSheet(widgets::fieldStyle());
    return edit;
}

QPushButton* link(const QString& text, const QString& name, QWidget* parent)
{
    auto* result = widgets::button(text, name, widgets::ButtonKind::Link, parent);
    result->setAccessibleName(text);
    return result;
}

// Wall-clock epoch milliseconds; m_retryAt is stored on the same scale, so the two compare
// directly.
std::int64_t nowMillis()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

// Both panels are always in the layout; updateState hides one of them.
AccountView::AccountView(AccountController& account, QWidget* parent) : QWidget(parent), m_account(account)
{
    setObjectName(QStringLiteral("accountView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(20);
    column->addWidget(widgets::title(kTitle, this));
    column->addWidget(widgets::secondary(kLead, this));

    // The panel builders create the child widgets that updateState and updateCodeButton read, so
    // they must run before the timer starts and before the first updateState.
    m_signedIn = signedInPanel();
    m_signIn = signInPanel();
    column->addWidget(m_signedIn);
    column->addWidget(m_signIn);
    column->addStretch(1);

    // The timer runs even when no countdown is pending; those ticks only recompute the same text,
    // which updateCodeButton then leaves unchanged.
    m_tick = new QTimer(this);
    m_tick->setInterval(1000);
    m_tick->setTimerType(Qt::PreciseTimer);
    connect(m_tick, &QTimer::timeout, this, &AccountView::updateCodeButton);
    m_tick->start();

    connect(&m_account, &AccountController::loggedInChanged, this, &AccountView::updateState);
    connect(&m_account, &AccountController::accountLabelChanged, this, &AccountView::updateState);
    // Busy state gates both buttons, so both are recomputed whenever it flips.
    connect(&m_account.app(), &AppModel::busyChanged, this, [this] {
        updateCodeButton();
        updateLoginButton();
    });
    updateState();
}

QWidget* AccountView::signedInPanel()
{
    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("signedInPanel"));
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);

    m_label = new QLabel(panel);
    m_label->setObjectName(QStringLiteral("accountLabel"));
    QFont font = m_label->font();
    // The account label is drawn at 1.4 times the base size in bold, and it is selectable so the
    // address can be copied.
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setBold(true);
    m_label->setFont(font);
    m_label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(m_label);

    m_offline = widgets::secondary(kOfflineLine, panel);
    m_offline->setObjectName(QStringLiteral("offlineLine"));
    column->addWidget(m_offline);

    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* website = widgets::pageButton(kOpenWebsite, QStringLiteral("openWebsite"), true, 32, panel);
    auto* signOut = widgets::pageButton(kSignOut, QStringLiteral("signOut"), false, 32, panel);
    connect(website, &QPushButton::clicked, this, [this] { m_account.openWebsite(); });
    connect(signOut, &QPushButton::clicked, this, [this] { m_account.logout(); });
    row->addWidget(website);
    row->addWidget(signOut);
    row->addStretch(1);
    column->addLayout(row);
    return panel;
}

QWidget* AccountView::signInPanel()
{
    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("signInPanel"));
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);

    m_email = field(kEmailPlaceholder, QStringLiteral("email"), 420, panel);
    column->addWidget(m_email);

    m_accepted = new QCheckBox(kConsent, panel);
    m_accepted->setObjectName(QStringLiteral("consent"));
    // Consent is one of the code button's conditions, so toggling it re-evaluates the button at
    // once.
    connect(m_accepted, &QCheckBox::toggled, this, &AccountView::updateCodeButton);
    column->addWidget(m_accepted);

    auto* links = new QHBoxLayout;
    links->setSpacing(18);
    auto* usage = link(kUsage, QStringLiteral("usageLink"), panel);
    auto* privacy = link(kPrivacy, QStringLiteral("privacyLink"), panel);
    connect(usage, &QPushButton::clicked, this,
        [this] { m_account.app().questions().open(m_account.app().serviceLink(QStringLiteral("/usage"))); });
    connect(privacy, &QPushButton::clicked, this,
        [this] { m_account.app().questions().open(m_account.app().serviceLink(QStringLiteral("/privacy"))); });
    links->addWidget(usage);
    links->addWidget(privacy);
    links->addStretch(1);
    column->addLayout(links);

    auto* codeRow = new QHBoxLayout;
    m_codeButton = widgets::pageButton(kRequestCode, QStringLiteral("requestCode"), false, 32, panel);
    m_codeButton->setMinimumWidth(120);
    connect(m_codeButton, &QPushButton::clicked, this, [this] {
        QPointer<AccountView> self(this);
        // The controller gets the email and consent exactly as entered and answers with the
        // seconds to wait. For example, seconds = 60 at now = 1,000,000 gives m_retryAt =
        // 1,060,000.
        m_account.requestCode(m_email->text(), m_accepted->isChecked(), [self](int seconds) {
            if (self) {
                self->m_retryAt = nowMillis() + std::int64_t(seconds) * 1000;
                self->updateCodeButton();
                // Tick half-way through each second of the countdown, so a late
                // or early tick never skips or repeats a number.
                self->m_tick->stop();
                // With a deadline 60,000 ms after the request, ticks land at 500, 1500, … 59,500,
                // 60,500 ms. These read (59,500 + 999) / 1000 = 60, then 59, … 1, and finally 0,
                // which restores the request text.
                QTimer::singleShot(500, self, [self] {
                    if (self) {
                        self->updateCodeButton();
                        self->m_tick->start();
                    }
                });
            }
        });
    });
    codeRow->addWidget(m_codeButton);
    codeRow->addStretch(1);
    column->addLayout(codeRow);

    m_code = field(kCodePlaceholder, QStringLiteral("code"), 220, panel);
    // Each edit re-checks the six-character rule for the verify button.
    connect(m_code, &QLineEdit::textChanged, this, &AccountView::updateLoginButton);
    column->addWidget(m_code);

    auto* loginRow = new QHBoxLayout;
    m_loginButton = widgets::pageButton(kVerify, QStringLiteral("signIn"), true, 32, panel);
    connect(m_loginButton, &QPushButton::clicked, this, [this] {
        QPointer<AccountView> self(this);
        // The callback empties the code field once the controller calls it. It is skipped if the
        // view has been destroyed.
        m_account.login(m_code->text(), [self] {
            if (self)
                self->m_code->clear();
        });
    });
    loginRow->addWidget(m_loginButton);
    loginRow->addStretch(1);
    column->addLayout(loginRow);

    auto* note = widgets::secondary(kNote, panel);
    QFont font = note->font();
    // The closing note is drawn at 0.92 times the base size.
    font.setPointSizeF(font.pointSizeF() * 0.92);
    note->setFont(font);
    column->addWidget(note);
    return panel;
}

// Exactly one panel is visible. The offline line appears only when signed in and the controller
// reports the account as offline.
void AccountView::updateState()
{
    const bool loggedIn = m_account.loggedIn();
    m_signedIn->setVisible(loggedIn);
    m_signIn->setVisible(!loggedIn);
    m_label->setText(m_account.accountLabel());
    m_offline->setVisible(loggedIn && m_account.accountOffline());
    updateCodeButton();
    updateLoginButton();
}

void AccountView::updateCodeButton()
{
    const std::int64_t now = nowMillis();
    // Whole seconds, rounded up: 59.2 s still reads 60 until it has passed 59.
    // Compared first: the distant past minus now would overflow.
    const std::int64_t remaining = m_retryAt <= now ? 0 : (m_retryAt - now + 999) / 1000;
    const QString text = remaining < 1 ? kRequestCode : QString::number(remaining) + kRetryLater;
    // The text and accessible name are set only when they change, so idle ticks do not redo them.
    if (m_codeButton->text() != text) {
        m_codeButton->setText(text);
        m_codeButton->setAccessibleName(text);
    }
    // The button is enabled only when the countdown has ended, the app is idle and consent is
    // checked. For example, remaining = 3 keeps it disabled even with consent given.
    m_codeButton->setEnabled(remaining <= 0 && !m_account.app().busy() && m_accepted->isChecked());
}

void AccountView::updateLoginButton()
{
    // Counted as the user sees characters; the service checks the format.
    m_loginButton->setEnabled(!m_account.app().busy() && m_code->text().toUcs4().size() == 6);
}

} // namespace corvantile
