/*
 * Exercises the reporting credential kept in the secret store and the install, heartbeat and
 * disable-metrics calls sent to a local test service. Each test begins and ends by removing the
 * stored item, so Reporting::state() creates a fresh credential on first use. A fault hook lets
 * one test run a second first call in the middle of the first. The service's request log shows
 * which calls were made, in what order and with which headers.
 */
#include "core/online/Reporting.h"

#include <gtest/gtest.h>

#include "core/foundation/FaultPoint.h"
#include "core/foundation/Records.h"
#include "core/foundation/Text.h"
#include "core/online/OnlineMessages.h"
#include "core/online/SecretItem.h"
#include "tests/online/OnlineTestSupport.h"
#include "tests/testservice/TestService.h"

// Runs inside a private D-Bus session with a throw-away gnome-keyring
// (with-secret-service.sh); every test starts without a credential.

namespace corvantile {
namespace {

using testing::nativeMessage;
using testing::ServiceReply;
using testing::TestService;

class ReportingTest : public ::testing::Test {
protected:
    // Removing the item in both SetUp and TearDown means a failed test cannot leave a credential
    // behind for the next one.
    void SetUp() override { item.remove(); }
    void TearDown() override { item.remove(); }

    SecretItem item{Reporting::kService, Reporting::kAccount};
    TestService service;
};

TEST_F(ReportingTest, CredentialIsMadeOnceAndStoredAsSortedJSON)
{
    const Json first = Reporting::state();
    ASSERT_EQ(first.size(), 2u);
    const std::string id = first["installationId"];
    const std::string secret = first["secret"];
    EXPECT_TRUE(matches(id, "^[a-f0-9]{32}\\z"));
    // In the 32-digit form without hyphens, index 12 holds the UUID version digit.
    EXPECT_EQ(id[12], '4'); // a version 4 UUID
    EXPECT_TRUE(matches(secret, "^[a-f0-9]{64}\\z"));
    EXPECT_EQ(*item.read(), "{\n  \"installationId\": \"" + id + "\",\n  \"secret\": \"" + secret + "\"\n}");

    // A second call reads the stored item instead of making new values.
    EXPECT_EQ(Reporting::state(), first);
    // The account session's item is a different one.
    EXPECT_FALSE(SecretItem("ai.corvantile.desktop.native", "desktop-session").read());
}

bool g_raced = false;
Json g_otherCredential;

// Another first call that creates its credential between this call's look-up
// and its add.
void raceAnotherFirstCall(std::string_view step)
{
    // The nested state() call below reaches the same step again. The flag lets that nested call go
    // on to add its own credential, which then makes this outer call's add fail.
    if (step == "reporting.adding" && !g_raced) {
        g_raced = true;
        g_otherCredential = Reporting::state();
    }
}

TEST_F(ReportingTest, RacingFirstCallsKeepTheFirstCredential)
{
    g_raced = false;
    setFaultHook(raceAnotherFirstCall);
    const std::string message = nativeMessage([] { Reporting::state(); });
    setFaultHook(nullptr);
    ASSERT_TRUE(g_raced);
    // The losing call reports a save failure rather than overwriting what the other call stored.
    EXPECT_EQ(message, messages::kReportingSaveFailed);
    // One installation: the credential made first stays.
    EXPECT_EQ(jsonRecord(*item.read()), g_otherCredential);
    EXPECT_EQ(Reporting::state(), g_otherCredential);
}

TEST_F(ReportingTest, StoredCredentialOfTheWrongShape)
{
    struct Case {
        std::string stored;
        const char* expected; // nullptr: the JSON parser's error
    };
    const std::string id(32, 'a');
    const std::string secret(64, 'b');
    // The first five cases break one field each: a 63-digit secret, a secret ending in a line
    // feed, an upper-case id, a numeric id and a missing id.
    const Case cases[] = {
        {R"({"installationId":")" + id + R"(","secret":")" + secret.substr(1) + "\"}", messages::kReportingCredentialFormat},
        {R"({"installationId":")" + id + R"(","secret":")" + secret + "\\n\"}", messages::kReportingCredentialFormat},
        {R"({"installationId":")" + std::string(32, 'A') + R"(","secret":")" + secret + "\"}", messages::kReportingCredentialFormat},
        {R"({"installationId":5,"secret":")" + secret + "\"}", messages::kReportingCredentialFormat},
        {R"({"secret":")" + secret + "\"}", messages::kReportingCredentialFormat},
        {R"(["not an object"])", "记录格式不正确"},
        {"not json", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        item.store(c.stored);
        if (c.expected) {
            EXPECT_EQ(nativeMessage([&] { Reporting::sync(true, service.transportOptions()); }), c.expected);
        } else {
            // Text that is not JSON at all surfaces as the parser's own exception, not as a
            // NativeError.
            EXPECT_THROW(Reporting::sync(true, service.transportOptions()), nlohmann::json::parse_error);
        }
        // The stored item is never replaced or removed.
        EXPECT_EQ(*item.read(), c.stored);
    }
    // A malformed credential stops sync before any request is sent.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(ReportingTest, EnabledReportsInstallThenHeartbeat)
{
    Reporting::sync(true, service.transportOptions());
    const Json credential = Reporting::state();
    const std::string id = credential["installationId"];

    const auto log = service.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].path, "/api/app/install");
    EXPECT_EQ(log[1].path, "/api/app/heartbeat");
    // The install body carries the build's version and platform and an empty assistant version.
    EXPECT_EQ(log[0].json(), (Json{{"installationId", id}, {"appVersion", "0.2.0-preview.2"},
                                   {"assistantVersion", ""}, {"platform", "macos"}}));
    // Pretty-printed with sorted keys.
    EXPECT_EQ(log[1].body, "{\n  \"installationId\": \"" + id + "\"\n}");
    for (const auto& request : log) {
        EXPECT_EQ(request.method, "POST");
        // Authentication is by the installation key alone.
        EXPECT_EQ(request.header("X-Corvantile-Installation-Key"), credential["secret"]);
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_FALSE(request.hasHeader("Authorization"));
    }

    // Turning it off and on again reports the same installation.
    Reporting::sync(false, service.transportOptions());
    Reporting::sync(true, service.transportOptions());
    // The same id in every report shows that the credential survives the switch.
    EXPECT_EQ(service.reports("disable-metrics"), std::vector<std::string>{id});
    EXPECT_EQ(service.reports("install"), (std::vector<std::string>{id, id}));
}

TEST_F(ReportingTest, DisableOnAFreshMachineCreatesTheCredential)
{
    // Even turning reporting off first needs an id to send, so a credential is made.
    Reporting::sync(false, service.transportOptions());
    ASSERT_TRUE(item.read());
    EXPECT_EQ(service.reports("disable-metrics"), std::vector<std::string>{Reporting::state()["installationId"]});
    EXPECT_TRUE(service.requestsTo("/api/app/install").empty());
}

TEST_F(ReportingTest, OnlyExactly200CountsAndTheFirstFailureStops)
{
    struct Case {
        ServiceReply reply;
        bool sizeError;
    };
    // Every status other than 200, including other 2xx codes and a redirect, counts as not synced.
    // The 8193-byte reply fails earlier, in the transport's size limit.
    const Case cases[] = {
        {ServiceReply::text(204, ""), false},
        {ServiceReply::json(201, Json::object()), false},
        {ServiceReply::redirect(301, serviceURL() + "/api/app/install2"), false},
        {ServiceReply::json(500, Json{{"messageZh", "维护中"}}), false},
        {ServiceReply::sized(8193, true), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.status);
        service.clearRequests();
        service.answer("POST", "/api/app/install", c.reply);
        EXPECT_EQ(nativeMessage([&] { Reporting::sync(true, service.transportOptions()); }),
                  c.sizeError ? messages::kReplyTooLarge : messages::kReportingNotSynced);
        // The failed install is the only request; no heartbeat follows it.
        EXPECT_EQ(service.requests().size(), 1u);
        EXPECT_TRUE(service.requestsTo("/api/app/heartbeat").empty());
    }
    // A 204 for disable-metrics is refused in the same way.
    service.answer("POST", "/api/app/disable-metrics", ServiceReply::text(204, ""));
    EXPECT_EQ(nativeMessage([&] { Reporting::sync(false, service.transportOptions()); }), messages::kReportingNotSynced);
}

} // namespace
} // namespace corvantile
