/*
 * Implements the account sign-in flow over the service's desktop API. start() mails a code and
 * keeps the challenge with its verifier. login() exchanges challenge, verifier and code for a
 * token, confirms it through the session endpoint, and only then stores and adopts it. restore()
 * reads the stored session and refreshes it online; logout() clears it locally before telling the
 * service. Every network call goes through request(), which turns a status outside 2xx into
 * AccountFailure.
 */
#include "core/online/AccountService.h"

#include <algorithm>
#include <chrono>

#include "core/foundation/Build.h"
#include "core/foundation/Digest.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Text.h"
#include "core/online/Keychain.h"
#include "core/online/OnlineMessages.h"
#include "core/online/ServiceURL.h"

namespace corvantile {

namespace {

constexpr const char* kTermsVersion = "2026-10-13-v1";

// Patterns end in \z rather than $: ICU's $ also matches before a final line
// break, and a token or code with a trailing line feed must not pass.
constexpr const char* kHex64 = "^[a-f0-9]{64}\\z";

bool hex64(const std::string& text)
{
    return matches(text, kHex64);
}

// A ticket passes only on the service's own host, with path exactly /desktop-signin, no query at
// all (even a bare ?) and a fragment of 64 lower-case hex digits. An absent fragment becomes empty
// text and so fails.
bool acceptableTicket(const std::string& url)
{
    if (!trustedServiceURL(url)) {
        return false;
    }
    const auto parts = parseURL(url);
    return parts && parts->path == "/desktop-signin" && !parts->query && hex64(parts->fragment.value_or(""));
}

} // namespace

std::int64_t AccountService::systemSeconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

AccountService::AccountService(TransportOptions options, Clock clock)
    : transport(std::move(options)), m_clock(std::move(clock))
{
}

Bytes AccountService::request(const std::string& path, const std::optional<Json>& body,
                              const std::optional<std::string>& token)
{
    // Only paths under /api/desktop/ made of lower-case letters, slashes and hyphens reach the
    // network. A body makes the call a POST, no body a GET.
    require(matches(path, "^/api/desktop/[a-z/-]+\\z"), messages::kAccountPathInvalid);
    std::optional<Bytes> payload;
    if (body) {
        payload = body->dump();
    }
    const FetchReply reply =
        transport.fetch(serviceURL() + path, kAccountReplyLimit, body ? "POST" : "GET", payload, token, std::nullopt);
    if (reply.status >= 200 && reply.status <= 299) {
        return reply.body;
    }
    // An error reply whose body is a JSON object with a string messageZh supplies the sentence.
    // Anything else, including an unparseable body, gets kAccountUnavailable, still with the
    // status.
    const Json parsed = parseJsonOrDiscarded(reply.body);
    if (parsed.is_object()) {
        auto message = parsed.find("messageZh");
        if (message != parsed.end() && message->is_string()) {
            throw AccountFailure(reply.status, message->get<std::string>());
        }
    }
    throw AccountFailure(reply.status, messages::kAccountUnavailable);
}

int AccountService::start(const std::string& email, bool accepted)
{
    require(accepted && !email.empty(), messages::kEmailOrConsent);
    // A filled-in address that cannot be one gets its own sentence: asking to
    // fill it in again would not tell the user what is wrong.
    require(utf16Length(email) <= 254 && matches(email, "^[^\\s@]+@[^\\s@]+\\.[^\\s@]+\\z"),
            messages::kEmailFormat);
    // Any failure to draw randomness gets the same sentence. The verifier is the 32 bytes as hex,
    // 64 characters, and only its SHA-256 is sent now.
    std::string random;
    try {
        random = randomBytes(32);
    } catch (const std::exception&) {
        throw NativeError(messages::kNoRandom);
    }
    const std::string verifier = hexString(random);
    const Json body{{"email", email},
                    {"accepted", true},
                    {"termsVersion", kTermsVersion},
                    {"proof", sha256(verifier)},
                    {"version", build::kMacVersion}};
    const LoginStart reply = decodeLoginStart(request("/api/desktop/login/start", body, std::nullopt));
    require(hex64(reply.challenge), messages::kChallengeInvalid);
    // The challenge is kept only after the reply passed its check, and it replaces any earlier
    // one. For example, retryAfter 0 gives 1, 900 gives 600, and an absent value gives 60.
    m_challenge = Challenge{reply.challenge, verifier};
    if (!reply.retryAfter) {
        return 60;
    }
    return static_cast<int>(std::clamp<std::int64_t>(*reply.retryAfter, 1, 600));
}

void AccountService::login(const std::string& code)
{
    require(m_challenge && matches(code, "^[0-9]{6}\\z"), messages::kCodeFirst);
    const Json body{{"challenge", m_challenge->challenge}, {"verifier", m_challenge->verifier}, {"code", code}};
    const LoginGrant grant = decodeLoginGrant(request("/api/desktop/login/verify", body, std::nullopt));
    require(hex64(grant.token) && m_clock() < grant.expiresAt, messages::kCredentialInvalid);
    const SessionReply reply = decodeSessionReply(request("/api/desktop/session", std::nullopt, grant.token));
    AccountSession session{grant.token, reply.user, grant.expiresAt};
    // Nothing in memory changes until the session is stored. A failed request, decode or save
    // therefore keeps the challenge, and the same code can be retried.
    Keychain::save(encodeSession(session).dump());

    m_session = std::move(session);
    m_offline = false;
    m_challenge.reset();
}

void AccountService::restore()
{
    const std::optional<Bytes> stored = Keychain::read();
    if (!stored) {
        return;
    }
    const AccountSession session = decodeSession(*stored);
    // A malformed or expired stored session is deleted, and restore ends signed out.
    if (!hex64(session.token) || !(m_clock() < session.expiresAt)) {
        Keychain::remove();
        return;
    }
    // The session is adopted before contacting the service, so an unreachable service leaves it in
    // use. A successful refresh takes the service's user and expiry.
    m_session = session;
    try {
        const SessionReply reply = decodeSessionReply(request("/api/desktop/session", std::nullopt, session.token));
        AccountSession refreshed{session.token, reply.user, reply.expiresAt};
        Keychain::save(encodeSession(refreshed).dump());
        m_session = std::move(refreshed);
        m_offline = false;
    } catch (const AccountFailure& failure) {
        // Only 401 and 403 drop the session; other statuses keep it and mark it offline.
        if (failure.code() == 401 || failure.code() == 403) {
            m_session.reset();
            Keychain::remove();
            return;
        }
        m_offline = true;
    } catch (const std::exception&) {
        // Unreachable, failing or garbled service: keep working with the stored
        // session and say so.
        m_offline = true;
    }
}

void AccountService::logout()
{
    std::optional<std::string> token;
    if (m_session) {
        token = m_session->token;
    }
    // The token is taken before the reset so the service can still be told. If removing the stored
    // item throws, nothing in memory is reset either.
    Keychain::remove();
    m_session.reset();
    m_challenge.reset();
    m_offline = false;
    if (token) {
        request("/api/desktop/logout", Json::object(), token);
    }
}

std::string AccountService::website()
{
    require(m_session.has_value(), messages::kSignInFirst);
    const TicketReply reply = decodeTicketReply(request("/api/desktop/browser-ticket", Json::object(), m_session->token));
    require(acceptableTicket(reply.url), messages::kTicketURLInvalid);
    return reply.url;
}

} // namespace corvantile
