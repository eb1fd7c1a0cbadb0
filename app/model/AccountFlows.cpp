// The account page's operations. The account service blocks on the network and
// the secret store, so every call runs on the account queue.
#include "app/model/AppModel.h"

#include "app/model/ModelTexts.h"
#include "app/model/UserQuestions.h"

namespace corvantile {

void AppModel::requestCode(const QString& email, bool accepted, std::function<void(int)> requested)
{
    // run() drops the request while busy. The address is captured as std::string for the worker,
    // which returns the seconds to wait; on error `requested` is skipped and run() shows the
    // error.
    run([this, email = email.toStdString(), accepted, requested](Done done) {
        m_accountQueue.post([account = m_account, email, accepted] { return account->start(email, accepted); },
            [this, done, requested](std::exception_ptr error, int seconds) {
                if (error) {
                    done(error);
                    return;
                }
                if (requested)
                    requested(seconds);
                // The message advances the serial before done(nullptr), so run() leaves it in
                // place instead of clearing the working notice.
                setMessage(texts::kCodeRequested);
                done(nullptr);
            });
    });
}

void AppModel::login(const QString& code, std::function<void()> signedIn)
{
    run([this, code = code.toStdString(), signedIn](Done done) {
        m_accountQueue.post(
            [account = m_account, code] {
                account->login(code);
                // The session and the offline flag are read in one worker job right after the
                // login, so the two describe the same moment.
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
                setMessage(texts::kSignedIn);
                done(nullptr);
            });
    });
}

namespace {

// This holds the logout's exception as data, so a failed sign-out still reports what session and
// offline state the service kept.
struct SignOut {
    std::optional<AccountSession> session;
    bool offline = false;
    std::exception_ptr error;
};

} // namespace

void AppModel::logout()
{
    run([this](Done done) {
        m_accountQueue.post(
            [account = m_account] {
                SignOut result;
                try {
                    account->logout();
                } catch (...) {
                    result.error = std::current_exception();
                }
                // These reads follow the try block, so they run whether logout threw or not.
                result.session = account->session();
                result.offline = account->offline();
                return result;
            },
            [this, done](std::exception_ptr, SignOut result) {
                // The display follows what the service kept, whether or not the
                // service heard about the sign-out.
                m_accountOffline = result.offline;
                setAccount(result.session);
                // The error reaches run() only after the displayed account was brought in line
                // with the service.
                if (result.error) {
                    done(result.error);
                    return;
                }
                setMessage(texts::kSignedOut);
                done(nullptr);
            });
    });
}

void AppModel::openWebsite()
{
    run([this](Done done) {
        // The link is fetched on the worker, while opening it through the user questions and
        // setting the message happen back on the UI thread.
        m_accountQueue.post([account = m_account] { return account->website(); },
            [this, done](std::exception_ptr error, std::string url) {
                if (error) {
                    done(error);
                    return;
                }
                m_questions.open(QUrl(QString::fromStdString(url)));
                setMessage(texts::kWebsiteOpened);
                done(nullptr);
            });
    });
}

bool AppModel::accountOffline() const
{
    // Read from the service only while no account call runs on the worker;
    // the value of the last finished call stands in meanwhile.
    if (m_account && !m_accountQueue.busy()) {
        return m_account->offline();
    }
    return m_accountOffline;
}

} // namespace corvantile
