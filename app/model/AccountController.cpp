// The account page's operations.
#include "app/model/AccountController.h"

#include <QUrl>

#include "app/model/AppModel.h"
#include "app/model/ModelTexts.h"
#include "app/model/UserQuestions.h"
#include "core/online/AccountService.h"

namespace corvantile {

// The service is held by shared_ptr so that each job posted to the worker captures its own
// reference to it. The label starts at the sign-in text and loggedIn at false until setAccount
// runs.
AccountController::AccountController(AppModel& app)
    : QObject(&app)
    , m_app(app)
    , m_account(std::make_shared<AccountService>(app.environment().transport))
    , m_queue(this)
    , m_accountLabel(texts::kSignIn)
{
}

AccountController::~AccountController() = default;

// Both properties come from the one optional, and each signal fires only on a real change. A
// session gives loggedIn true and its masked address as the label, nullopt gives false and the
// sign-in text, and applying the same session twice emits nothing.
void AccountController::setAccount(const std::optional<AccountSession>& session)
{
    const bool loggedIn = session.has_value();
    const QString label = session ? QString::fromStdString(session->user.maskedEmail) : texts::kSignIn;
    if (m_loggedIn != loggedIn) {
        m_loggedIn = loggedIn;
        emit loggedInChanged();
    }
    if (m_accountLabel != label) {
        m_accountLabel = label;
        emit accountLabelChanged();
    }
}

void AccountController::restore(std::function<void()> done)
{
    // The screen test skips the service entirely but still calls done, so a caller waiting on it
    // is not left hanging.
    if (m_app.environment().testMode()) {
        if (done)
            done();
        return;
    }
    // This is not wrapped in run(), so a restore neither takes the busy flag nor is dropped while
    // another operation runs. Its error goes straight to the status line, and done runs after
    // success and failure alike.
    m_queue.post(
        [account = m_account] {
            account->restore();
            return account->session();
        },
        [this, done](std::exception_ptr error, std::optional<AccountSession> session) {
            if (error) {
                m_app.setMessage(errorText(error));
            } else {
                setAccount(session);
            }
            if (done)
                done();
        });
}

void AccountController::requestCode(const QString& email, bool accepted, std::function<void(int)> requested)
{
    // Because this runs under run(), a press while busy is dropped. An error from the worker
    // reaches done and run() shows its text, and `requested` is not called.
    m_app.run([this, email = email.toStdString(), accepted, requested](AppModel::Done done) {
        m_queue.post([account = m_account, email, accepted] { return account->start(email, accepted); },
            [this, done, requested](std::exception_ptr error, int seconds) {
                if (error) {
                    done(error);
                    return;
                }
                if (requested)
                    requested(seconds);
                // Setting the message before done(nullptr) advances the message serial, so run()
                // keeps this text instead of clearing its working notice.
                m_app.setMessage(texts::kCodeRequested);
                done(nullptr);
            });
    });
}

void AccountController::login(const QString& code, std::function<void()> signedIn)
{
    m_app.run([this, code = code.toStdString(), signedIn](AppModel::Done done) {
        m_queue.post(
            [account = m_account, code] {
                // The session and the offline flag are read in the same worker job right after the
                // login, so the pair describes one moment.
                account->login(code);
                return std::make_pair(account->session(), account->offline());
            },
            [this, done, signedIn](std::exception_ptr error, std::pair<std::optional<AccountSession>, bool> state) {
                if (error) {
                    done(error);
                    return;
                }
                m_accountOffline = state.second;
                setAccount(state.first);
                if (signedIn)
                    signedIn();
                m_app.setMessage(texts::kSignedIn);
                done(nullptr);
            });
    });
}

namespace {

// This carries the logout's failure as a value. The job still reads the session and offline flag
// afterwards, and the UI callback can ignore the queue's own error argument.
struct SignOut {
    std::optional<AccountSession> session;
    bool offline = false;
    std::exception_ptr error;
};

} // namespace

void AccountController::logout()
{
    m_app.run([this](AppModel::Done done) {
        m_queue.post(
            [account = m_account] {
                SignOut result;
                try {
                    account->logout();
                } catch (...) {
                    result.error = std::current_exception();
                }
                result.session = account->session();
                result.offline = account->offline();
                return result;
            },
            [this, done](std::exception_ptr, SignOut result) {
                // The display follows what the service kept, whether or not the
                // service heard about the sign-out.
                m_accountOffline = result.offline;
                setAccount(result.session);
                // The failure is reported only after the display was updated, so the status line
                // shows the error while the account shown matches the service.
                if (result.error) {
                    done(result.error);
                    return;
                }
                m_app.setMessage(texts::kSignedOut);
                done(nullptr);
            });
    });
}

void AccountController::openWebsite()
{
    m_app.run([this](AppModel::Done done) {
        m_queue.post([account = m_account] { return account->website(); },
            [this, done](std::exception_ptr error, std::string url) {
                if (error) {
                    done(error);
                    return;
                }
                // The URL is fetched on the worker, while opening it and setting the message
                // happen back on the UI thread.
                m_app.questions().open(QUrl(QString::fromStdString(url)));
                m_app.setMessage(texts::kWebsiteOpened);
                done(nullptr);
            });
    });
}

bool AccountController::accountOffline() const
{
    // Read from the service only while no account call runs on the worker;
    // the value of the last finished call stands in meanwhile.
    if (m_account && !m_queue.busy()) {
        return m_account->offline();
    }
    return m_accountOffline;
}

} // namespace corvantile
