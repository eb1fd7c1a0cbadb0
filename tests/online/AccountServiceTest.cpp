/*
 * Drives AccountService against a local TestService and the session keychain to check the sign-in
 * flow. start checks consent and address before sending a proof, and it clamps the retry delay.
 * login needs a kept challenge and a six-digit code, then stores the granted session. restore
 * rechecks a stored session, and logout clears local state before calling the service. website
 * accepts only one exact sign-in URL shape. The fixture empties the keychain around each test and
 * fixes the clock at kNow.
 */
#include "core/online/AccountService.h"

#include <gtest/gtest.h>

#include "core/foundation/Digest.h"
#include "core/foundation/Text.h"
#include "core/online/Keychain.h"
#include "core/online/OnlineMessages.h"
#include "tests/online/OnlineTestSupport.h"
#include "tests/testservice/TestService.h"

// Runs inside a private D-Bus session with a throw-away gnome-keyring
// (with-secret-service.sh); every test starts without a stored session.

namespace corvantile {
namespace {

using testing::nativeMessage;
using testing::ServiceReply;
using testing::ServiceRequest;
using testing::TestService;

// Lowercase hex strings shaped like tokens and tickets; kNow is the fixed clock value that expiry
// times are compared with.
const std::string kHex64a(64, 'a');
const std::string kHex64b(64, 'b');
constexpr std::int64_t kNow = 2000000000;

class AccountServiceTest : public ::testing::Test {
protected:
    // Removing the item on both sides keeps a session saved by one test from being restored in the
    // next.
    void SetUp() override { Keychain::remove(); }
    void TearDown() override { Keychain::remove(); }

    // The lambda captures now by value, so every clock reading returns the same value and expiry
    // comparisons are exact.
    AccountService account(std::int64_t now = kNow) { return AccountService(service.transportOptions(), [now] { return now; }); }

    // A stored session as the keychain would hold it.
    static void storeSession(const std::string& token, std::int64_t expiresAt)
    {
        // Uses encodeSession so that restore reads a genuine stored session; only the token and
        // expiry vary, and the user fields are fixed.
        Keychain::save(encodeSession(AccountSession{token, AccountUser{"s***@example.com", 1700000000}, expiresAt}).dump());
    }

    // Signs in through the real back end and returns the service.
    void signIn(AccountService& svc)
    {
        // start must come first: login uses the challenge it kept along with the code the test
        // service issued.
        svc.start("sales@example.com", true);
        svc.login(service.code());
    }

    TestService service;
};

TEST_F(AccountServiceTest, StartChecksConsentAndAddressBeforeSending)
{
    AccountService svc = account();
    // The result is exactly 254 characters; the next case prefixes one more letter, making 255,
    // which must fail, so 254 is the longest accepted address.
    const std::string local254 = std::string(254 - std::string("@example.com").size(), 'a') + "@example.com";
    const std::string cjk = "销售@例子.中国"; // counted in UTF-16 units, not bytes
    struct Case {
        std::string email;
        bool accepted;
        bool passes;
    };
    // Without consent even a valid address fails, with the consent message; once consent is given,
    // each bad address gets the format message. A leading space fails, but mixed case passes and
    // is sent as given.
    const Case cases[] = {
        {"sales@example.com", false, false},
        {local254, true, true},
        {"a" + local254, true, false},
        {"sales@example", true, false},
        {"sales@example.", true, false},
        {"sales@.com", true, false},
        {"sa les@example.com", true, false},
        {"sales@@example.com", true, false},
        {"sales@example.com\n", true, false},
        {"a@b.c", true, true},
        {cjk, true, true},
        {" Sales@Example.COM", true, false},
        {"Sales@Example.COM", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        // Clearing the log per case lets a refused address be checked to have sent nothing at all.
        service.clearRequests();
        if (c.passes) {
            EXPECT_EQ(svc.start(c.email, c.accepted), 60);
            const auto sent = service.requestsTo("/api/desktop/login/start");
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].json()["email"], c.email); // as given: not trimmed, not lower-cased
        } else {
            EXPECT_EQ(nativeMessage([&] { svc.start(c.email, c.accepted); }),
                      c.accepted ? messages::kEmailFormat : messages::kEmailOrConsent);
            EXPECT_TRUE(service.requests().empty());
        }
    }
}

TEST_F(AccountServiceTest, StartSendsOnlyTheProofAndClampsRetryAfter)
{
    AccountService svc = account();
    struct Case {
        std::optional<Json> retryAfter;
        int expected;
    };
    // retryAfter is clamped into 1..600 and defaults to 60 when absent: 0 and -5 become 1, and 601
    // becomes 600.
    const Case cases[] = {{std::nullopt, 60}, {Json(0), 1}, {Json(-5), 1}, {Json(1), 1},
                          {Json(600), 600}, {Json(601), 600}, {Json(45), 45}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retryAfter ? c.retryAfter->dump() : "absent");
        service.setRetryAfter(c.retryAfter);
        EXPECT_EQ(svc.start("sales@example.com", true), c.expected);
    }

    // The body must hold exactly these five keys; proof is copied from the body, so only its shape
    // is checked, with \z anchoring the very end so a trailing newline fails.
    const Json body = service.requestsTo("/api/desktop/login/start").back().json();
    EXPECT_EQ(body, (Json{{"email", "sales@example.com"},
                          {"accepted", true},
                          {"termsVersion", "2026-10-13-v1"},
                          {"proof", body["proof"]},
                          {"version", "0.2.0-preview.2"}}));
    EXPECT_TRUE(matches(body["proof"].get<std::string>(), "^[a-f0-9]{64}\\z"));
}

TEST_F(AccountServiceTest, StartRefusesAMalformedChallenge)
{
    AccountService svc = account();
    // Challenges that are one character short, uppercase, or followed by a newline are each
    // refused with the challenge message.
    for (const Json& challenge : {Json(kHex64a.substr(1)), Json(std::string(64, 'A')), Json(kHex64a + "\n")}) {
        service.answer("POST", "/api/desktop/login/start", ServiceReply::json(200, Json{{"challenge", challenge}}));
        EXPECT_EQ(nativeMessage([&] { svc.start("sales@example.com", true); }), messages::kChallengeInvalid);
    }
    // No challenge was kept: a code cannot be sent.
    EXPECT_EQ(nativeMessage([&] { svc.login("123456"); }), messages::kCodeFirst);

    // A reply with no challenge field at all raises DecodingError instead.
    service.answer("POST", "/api/desktop/login/start", ServiceReply::json(200, Json{{"retryAfter", 5}}));
    EXPECT_THROW(svc.start("sales@example.com", true), DecodingError);
}

TEST_F(AccountServiceTest, LoginNeedsAChallengeAndSixDigits)
{
    AccountService svc = account();
    // Without a challenge, and after start for any code that is not exactly six ASCII digits,
    // full-width digits included, login gives the same message and never reaches the verify
    // endpoint.
    EXPECT_EQ(nativeMessage([&] { svc.login("123456"); }), messages::kCodeFirst);
    svc.start("sales@example.com", true);
    for (const std::string code : {"12345", "1234567", "12345a", "123456\n", "", "１２３４５６"}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(nativeMessage([&] { svc.login(code); }), messages::kCodeFirst);
    }
    EXPECT_TRUE(service.requestsTo("/api/desktop/login/verify").empty());
    EXPECT_FALSE(svc.session());
}

TEST_F(AccountServiceTest, FailedLoginKeepsTheChallengeForAnotherTry)
{
    // Reads the real clock, since here the grant's expiry comes from the test service itself
    // rather than a fixed answer.
    AccountService svc = account(AccountService::systemSeconds());
    svc.start("sales@example.com", true);
    try {
        svc.login("000000");
        FAIL() << "a wrong code was accepted";
    } catch (const AccountFailure& failure) {
        // A wrong code surfaces as AccountFailure with the HTTP status and the service's text, and
        // nothing is kept in memory or the keychain.
        EXPECT_EQ(failure.code(), 400);
        EXPECT_STREQ(failure.what(), "验证码不正确或已过期");
    }
    EXPECT_FALSE(svc.session());
    EXPECT_FALSE(Keychain::read());

    svc.login(service.code());
    ASSERT_TRUE(svc.session());
    EXPECT_EQ(svc.session()->user.maskedEmail, "s***@example.com");
    EXPECT_FALSE(svc.offline());
    // The challenge is spent.
    EXPECT_EQ(nativeMessage([&] { svc.login(service.code()); }), messages::kCodeFirst);
}

TEST_F(AccountServiceTest, LoginRefusesAGrantThatIsMalformedOrAlreadyExpired)
{
    struct Case {
        Json grant;
        bool accepted;
    };
    // An expiry equal to kNow already counts as expired, so only kNow + 1 passes and a grant must
    // end strictly after the clock. Tokens that are not 64 hex characters, including one carrying
    // a header injection, are refused.
    const Case cases[] = {
        {Json{{"token", kHex64a}, {"expiresAt", kNow}}, false},
        {Json{{"token", kHex64a}, {"expiresAt", kNow - 1}}, false},
        {Json{{"token", kHex64a}, {"expiresAt", kNow + 1}}, true},
        {Json{{"token", kHex64a.substr(2)}, {"expiresAt", kNow + 100}}, false},
        {Json{{"token", kHex64a + "\r\nX-Injected: 1"}, {"expiresAt", kNow + 100}}, false},
    };
    // This session reply has a different user, no registeredAt and an expiry of 1, so the accepted
    // case shows which fields come from which reply.
    service.answer("GET", "/api/desktop/session",
                   ServiceReply::json(200, Json{{"user", {{"maskedEmail", "m***@example.com"}}}, {"expiresAt", 1}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grant.dump());
        // Each case starts with an empty keychain and a fresh service, so an earlier grant cannot
        // carry over.
        Keychain::remove();
        AccountService svc = account();
        svc.start("sales@example.com", true);
        service.answer("POST", "/api/desktop/login/verify", ServiceReply::json(200, c.grant));
        if (c.accepted) {
            svc.login("123456");
            ASSERT_TRUE(svc.session());
            // The grant's expiry wins over the session reply's.
            EXPECT_EQ(*svc.session(), (AccountSession{kHex64a, AccountUser{"m***@example.com", std::nullopt}, kNow + 1}));
            EXPECT_EQ(decodeSession(*Keychain::read()), *svc.session());
        } else {
            EXPECT_EQ(nativeMessage([&] { svc.login("123456"); }), messages::kCredentialInvalid);
            EXPECT_FALSE(svc.session());
            EXPECT_FALSE(Keychain::read());
        }
    }
}

TEST_F(AccountServiceTest, FailureRepliesCarryTheServiceMessageOrTheFallback)
{
    AccountService svc = account();
    struct Case {
        ServiceReply reply;
        int code;
        std::string text;
    };
    // Only a string messageZh inside a JSON object passes through. A non-string value, another
    // key, an array, an HTML body or a redirect all give the fallback, and the code is always the
    // reply's status.
    const Case cases[] = {
        {ServiceReply::json(429, Json{{"messageZh", "请求过于频繁"}}), 429, "请求过于频繁"},
        {ServiceReply::json(500, Json{{"messageZh", 5}}), 500, messages::kAccountUnavailable},
        {ServiceReply::json(400, Json{{"message", "bad"}}), 400, messages::kAccountUnavailable},
        {ServiceReply::json(403, Json::array({"messageZh"})), 403, messages::kAccountUnavailable},
        {ServiceReply::text(502, "<html>bad gateway</html>", "text/html"), 502, messages::kAccountUnavailable},
        {ServiceReply::redirect(302, "https://www.example.com/"), 302, messages::kAccountUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        service.answer("POST", "/api/desktop/login/start", c.reply);
        try {
            svc.start("sales@example.com", true);
            ADD_FAILURE() << "no failure raised";
        } catch (const AccountFailure& failure) {
            EXPECT_EQ(failure.code(), c.code);
            EXPECT_EQ(failure.text(), c.text);
            EXPECT_EQ(std::string(failure.what()), c.text);
        }
    }
}

TEST_F(AccountServiceTest, RestoreFollowsTheServiceAnswer)
{
    // confirmed differs from stored in both user and expiry, so the 200 case shows that restore
    // replaces both.
    const Json confirmed{{"user", {{"maskedEmail", "n***@example.com"}, {"registeredAt", 1600000000}}},
                         {"expiresAt", kNow + 500}};
    const AccountSession stored{kHex64a, AccountUser{"s***@example.com", 1700000000}, kNow + 100};
    struct Case {
        const char* name;
        std::optional<ServiceReply> reply; // nullopt: the service is unreachable
        bool signedIn;
        bool offline;
        bool itemKept;
    };
    // 401 and 403 end the session: it is dropped and the item removed. A 500, an unparsable 200 or
    // no connection keep the stored session and set offline.
    const Case cases[] = {
        {"200", ServiceReply::json(200, confirmed), true, false, true},
        {"401", ServiceReply::json(401, Json{{"messageZh", "登录已失效"}}), false, false, false},
        {"403", ServiceReply::json(403, Json::object()), false, false, false},
        {"500", ServiceReply::json(500, Json{{"messageZh", "维护中"}}), true, true, true},
        {"garbled 200", ServiceReply::text(200, "not json"), true, true, true},
        {"offline", std::nullopt, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate server per case gives each case its own request log, and stopping it for the
        // offline case leaves the fixture's service untouched.
        TestService server;
        if (c.reply) {
            server.answer("GET", "/api/desktop/session", *c.reply);
        } else {
            server.stop();
        }
        storeSession(stored.token, stored.expiresAt);
        AccountService svc(server.transportOptions(), [] { return kNow; });
        svc.restore();

        EXPECT_EQ(svc.session().has_value(), c.signedIn);
        EXPECT_EQ(svc.offline(), c.offline);
        EXPECT_EQ(Keychain::read().has_value(), c.itemKept);
        if (std::string(c.name) == "200") {
            const AccountSession refreshed{kHex64a, AccountUser{"n***@example.com", 1600000000}, kNow + 500};
            EXPECT_EQ(*svc.session(), refreshed);
            EXPECT_EQ(decodeSession(*Keychain::read()), refreshed);
        } else if (c.signedIn) {
            EXPECT_EQ(*svc.session(), stored);
        }
        // Whenever a server was listening, restore sent exactly one session request, carrying the
        // stored token as a bearer credential.
        if (c.reply) {
            const auto sent = server.requestsTo("/api/desktop/session");
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + kHex64a);
        }
    }
}

TEST_F(AccountServiceTest, RestoreDropsStoredSessionsThatCannotBeUsed)
{
    struct Case {
        std::string token;
        std::int64_t expiresAt;
    };
    // An expiry at or before kNow, or a token that is not lowercase hex, is dropped locally and
    // the item removed without contacting the service.
    for (const Case& c : {Case{kHex64a, kNow}, Case{kHex64a, kNow - 10}, Case{std::string(64, 'G'), kNow + 10}}) {
        SCOPED_TRACE(c.token + " " + std::to_string(c.expiresAt));
        storeSession(c.token, c.expiresAt);
        AccountService svc = account();
        svc.restore();
        EXPECT_FALSE(svc.session());
        EXPECT_FALSE(svc.offline());
        EXPECT_FALSE(Keychain::read());
    }
    EXPECT_TRUE(service.requests().empty());

    // Nothing stored: nothing happens.
    AccountService empty = account();
    empty.restore();
    EXPECT_FALSE(empty.session());

    // An item that is not a session is an error, and the item stays for inspection.
    Keychain::save("{not json");
    AccountService garbled = account();
    // Unparsable text lets nlohmann's parse_error propagate, while valid JSON lacking the session
    // fields raises DecodingError.
    EXPECT_THROW(garbled.restore(), nlohmann::json::parse_error);
    Keychain::save(R"({"token":"x"})");
    EXPECT_THROW(garbled.restore(), DecodingError);
    EXPECT_TRUE(Keychain::read());
    EXPECT_FALSE(garbled.session());
}

TEST_F(AccountServiceTest, LogoutIsLocalFirstEvenWhenTheServiceIsGone)
{
    auto server = std::make_unique<TestService>();
    AccountService svc(server->transportOptions());
    svc.start("sales@example.com", true);
    svc.login(server->code());
    ASSERT_TRUE(Keychain::read());
    // Stopping the server after sign-in makes the logout request fail.
    server->stop();

    // The failure comes only after local state is gone: session, offline flag, keychain item and
    // challenge are all cleared despite the throw.
    EXPECT_THROW(svc.logout(), TransportError);
    EXPECT_FALSE(svc.session());
    EXPECT_FALSE(svc.offline());
    EXPECT_FALSE(Keychain::read());
    EXPECT_EQ(nativeMessage([&] { svc.login("123456"); }), messages::kCodeFirst);

    // Signed out already: no request at all.
    svc.logout();
}

TEST_F(AccountServiceTest, WebsiteAcceptsOnlyTheSignInPageWithATicket)
{
    AccountService svc(service.transportOptions());
    // website needs a signed-in session before it requests anything.
    EXPECT_EQ(nativeMessage([&] { svc.website(); }), messages::kSignInFirst);
    signIn(svc);

    const std::string good = serviceURL() + "/desktop-signin#" + kHex64b;
    const std::string host = serviceHost();
    // Refused here: any query, even an empty one, a trailing slash, another path, an uppercase or
    // short ticket, a missing or empty fragment, plain http, an explicit port, user info, another
    // host and a non-web scheme. Only serviceURL, then /desktop-signin#, then 64 lowercase hex
    // passes.
    const std::vector<std::string> refused = {
        serviceURL() + "/desktop-signin?x=1#" + kHex64b,
        serviceURL() + "/desktop-signin?#" + kHex64b,
        serviceURL() + "/desktop-signin/#" + kHex64b,
        serviceURL() + "/other#" + kHex64b,
        serviceURL() + "/desktop-signin#" + std::string(64, 'B'),
        serviceURL() + "/desktop-signin#" + kHex64b.substr(1),
        serviceURL() + "/desktop-signin",
        serviceURL() + "/desktop-signin#",
        "http://" + host + "/desktop-signin#" + kHex64b,
        "https://" + host + ":443/desktop-signin#" + kHex64b,
        "https://user:pw@" + host + "/desktop-signin#" + kHex64b,
        "https://evil.example/desktop-signin#" + kHex64b,
        "javascript:alert(1)",
    };
    for (const auto& url : refused) {
        SCOPED_TRACE(url);
        service.answer("POST", "/api/desktop/browser-ticket", ServiceReply::json(200, Json{{"url", url}}));
        EXPECT_EQ(nativeMessage([&] { svc.website(); }), messages::kTicketURLInvalid);
    }
    service.answer("POST", "/api/desktop/browser-ticket", ServiceReply::json(200, Json{{"url", good}}));
    EXPECT_EQ(svc.website(), good);
    const auto sent = service.requestsTo("/api/desktop/browser-ticket").back();
    // The ticket request sends an empty JSON object and the session token as the bearer
    // credential.
    EXPECT_EQ(sent.body, "{}");
    EXPECT_EQ(sent.header("Authorization"), "Bearer " + svc.session()->token);
}

TEST_F(AccountServiceTest, SecretsStayOutOfFilesAndRequests)
{
    std::string token;
    {
        // This service goes out of scope after sign-in, so the next one can get its session only
        // from the keychain.
        AccountService svc(service.transportOptions());
        signIn(svc);
        token = svc.session()->token;
        EXPECT_EQ(svc.website().rfind(serviceURL() + "/desktop-signin#", 0), 0u);
    }
    {
        AccountService again(service.transportOptions());
        again.restore();
        ASSERT_TRUE(again.session());
        EXPECT_EQ(again.session()->token, token);
        EXPECT_FALSE(again.offline());
        again.logout();
        // An empty set of live tokens shows the logout request reached the service and ended the
        // token there.
        EXPECT_TRUE(service.liveTokens().empty());
    }

    // The verifier travels once, in the verify request, and matches the proof
    // sent earlier.
    const auto log = service.requests();
    const auto verify = service.requestsTo("/api/desktop/login/verify");
    ASSERT_EQ(verify.size(), 1u);
    const std::string verifier = verify[0].json()["verifier"];
    // The proof sent with start is the SHA-256 of the verifier sent with verify.
    EXPECT_EQ(sha256(verifier), service.requestsTo("/api/desktop/login/start")[0].json()["proof"]);
    // Counts the requests whose path, body, or any header name or value contains the verifier;
    // exactly one may.
    int carriers = 0;
    for (const ServiceRequest& request : log) {
        std::string everything = request.path + request.body;
        for (const auto& [name, value] : request.headers) {
            everything += name + value;
        }
        carriers += everything.find(verifier) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(carriers, 1);

    // No file of the keyring's data and runtime folders, of the test service or
    // of the temporary folder holds the verifier or the token in the clear. The
    // folders must be there to be searched: the keyring's data folder holds the
    // keyring file the session went into, and the service's folder its bundle.
    const auto dataHome = testing::environmentPath("XDG_DATA_HOME");
    const auto runtime = testing::environmentPath("XDG_RUNTIME_DIR");
    const auto serviceFolder = std::filesystem::path(service.caBundlePath()).parent_path();
    for (const auto& root : {dataHome, runtime, serviceFolder}) {
        SCOPED_TRACE(root.string());
        // Requiring each folder to exist keeps the searches below from passing vacuously on a
        // missing path.
        ASSERT_FALSE(root.empty());
        ASSERT_TRUE(std::filesystem::is_directory(root));
        EXPECT_TRUE(testing::filesHolding(root, verifier).empty());
        EXPECT_TRUE(testing::filesHolding(root, token).empty());
    }
    // An empty needle matches any file, so this only shows that the keyrings folder holds files;
    // the next line shows that the service folder holds its certificate bundle.
    EXPECT_FALSE(testing::filesHolding(dataHome / "keyrings", "").empty());
    EXPECT_FALSE(testing::filesHolding(serviceFolder, "-----BEGIN CERTIFICATE-----").empty());
}

} // namespace
} // namespace corvantile
