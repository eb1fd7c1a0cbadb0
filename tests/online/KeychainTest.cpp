#include "core/online/Keychain.h"

#include <gtest/gtest.h>

#include "core/online/OnlineMessages.h"
#include "core/online/SecretItem.h"
#include "tests/online/OnlineTestSupport.h"

// Runs inside a private D-Bus session with a throw-away gnome-keyring
// (with-secret-service.sh).

namespace corvantile {
namespace {

using testing::nativeMessage;

class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override { Keychain::remove(); }
    void TearDown() override { Keychain::remove(); }
};

TEST_F(KeychainTest, SavesReplacesAndRemovesOneItem)
{
    EXPECT_FALSE(Keychain::read());
    Keychain::save(R"({"token":"one"})");
    EXPECT_EQ(Keychain::read(), std::optional<Bytes>(R"({"token":"one"})"));
    Keychain::save(R"({"token":"two"})");
    EXPECT_EQ(Keychain::read(), std::optional<Bytes>(R"({"token":"two"})"));

    // The item is found by its two attributes, as any program would look it up.
    EXPECT_EQ(SecretItem("ai.corvantile.desktop.native", "desktop-session").read(), Keychain::read());
    EXPECT_FALSE(SecretItem("ai.corvantile.desktop.native", "other").read());

    Keychain::remove();
    EXPECT_FALSE(Keychain::read());
    Keychain::remove(); // nothing there is fine
}

TEST_F(KeychainTest, KeepsBinaryDataAndRefusesOversizedItems)
{
    const Bytes binary("\0\x01\xff{}\n", 6);
    Keychain::save(binary);
    EXPECT_EQ(Keychain::read(), std::optional<Bytes>(binary));

    Keychain::save(Bytes(Keychain::kReadLimit, 'x'));
    EXPECT_EQ(Keychain::read()->size(), Keychain::kReadLimit);
    Keychain::save(Bytes(Keychain::kReadLimit + 1, 'x'));
    EXPECT_EQ(nativeMessage([] { Keychain::read(); }), messages::kKeychainFormat);
}

} // namespace
} // namespace corvantile
