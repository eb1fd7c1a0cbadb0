#include <gtest/gtest.h>

#include "core/online/AccountService.h"
#include "core/online/Keychain.h"
#include "core/online/OnlineMessages.h"
#include "core/online/Reporting.h"
#include "core/online/SecretItem.h"
#include "tests/online/OnlineTestSupport.h"
#include "tests/testservice/TestService.h"

// Runs with a session bus address that leads nowhere: no secret service can be
// reached. Every path must end in the store's own sentence, never in a crash, a
// hang or a silent fallback to a file.

namespace corvantile {
namespace {

using testing::nativeMessage;
using testing::TestService;

TEST(SecretServiceUnavailableTest, EveryOperationRefusesClearly)
{
    ASSERT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/nonexistent/corvantile-test-bus");

    EXPECT_THROW(SecretItem("x", "y").read(), SecretStoreError);
    try {
        SecretItem("x", "y").read();
    } catch (const SecretStoreError& error) {
        EXPECT_TRUE(error.unavailable());
    }

    EXPECT_EQ(nativeMessage([] { Keychain::read(); }), messages::kKeychainUnavailable);
    EXPECT_EQ(nativeMessage([] { Keychain::save("{}"); }), messages::kKeychainUpdateFailed);
    EXPECT_EQ(nativeMessage([] { Keychain::remove(); }), messages::kKeychainRemoveFailed);
    EXPECT_EQ(nativeMessage([] { Reporting::state(); }), messages::kReportingKeychainUnavailable);
}

TEST(SecretServiceUnavailableTest, SignInAndReportingStopBeforeStoringAnything)
{
    TestService service;
    testing::TempDir home;

    AccountService account(service.transportOptions());
    EXPECT_EQ(nativeMessage([&] { account.restore(); }), messages::kKeychainUnavailable);
    EXPECT_FALSE(account.session());

    account.start("sales@example.com", true);
    EXPECT_EQ(nativeMessage([&] { account.login(service.code()); }), messages::kKeychainUpdateFailed);
    EXPECT_FALSE(account.session());

    EXPECT_EQ(nativeMessage([&] { Reporting::sync(true, service.transportOptions()); }),
              messages::kReportingKeychainUnavailable);
    EXPECT_TRUE(service.requestsTo("/api/app/install").empty());

    // Sign-out still forgets the in-memory session only if the store agrees.
    EXPECT_EQ(nativeMessage([&] { account.logout(); }), messages::kKeychainRemoveFailed);
}

} // namespace
} // namespace corvantile
