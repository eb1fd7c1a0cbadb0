#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/foundation/Records.h"
#include "core/online/AccountRecords.h"
#include "core/online/Transport.h"

namespace corvantile {

// Signs the user in with an e-mail code, keeps the session in memory and in the
// secret store (Keychain), restores it at start-up, signs out and fetches the
// one-time website ticket.
//
// The sign-in proves possession: start() draws a random verifier and sends only
// its SHA-256; login() reveals the verifier together with the code. The verifier
// and the token are never written to a file or put into a message.
//
// Calls block the calling thread on the network. One instance is meant to be
// used by one caller at a time (the application serialises them); it has no lock.
class AccountService {
public:
    // Seconds since 1970, truncated.
    using Clock = std::function<std::int64_t()>;
    static std::int64_t systemSeconds();

    // `options` reach a test server; the programs use the default.
    explicit AccountService(TransportOptions options = {}, Clock clock = &AccountService::systemSeconds);

    // Asks the service to mail a code. Returns the seconds to wait before asking
    // again (60 when the service does not say; otherwise clamped to 1…600).
    int start(const std::string& email, bool accepted);
    // Exchanges the code for a session and stores it. Any failure leaves the
    // state as it was, so the same code can be tried again.
    void login(const std::string& code);
    // Brings back the stored session and confirms it with the service; an
    // unreachable or failing service leaves it in use with offline() true.
    void restore();
    // Forgets the session here first, then tells the service; the service's
    // failure is raised but the local sign-out stays.
    void logout();
    // The one-time URL that opens the website signed in.
    std::string website();

    const std::optional<AccountSession>& session() const noexcept { return m_session; }
    bool offline() const noexcept { return m_offline; }

    Transport transport;

private:
    struct Challenge {
        std::string challenge;
        std::string verifier;
    };

    Bytes request(const std::string& path, const std::optional<Json>& body, const std::optional<std::string>& token);

    Clock m_clock;
    std::optional<Challenge> m_challenge;
    std::optional<AccountSession> m_session;
    bool m_offline = false;
};

} // namespace corvantile
