#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/foundation/DecodingError.h"
#include "core/foundation/Records.h"

namespace corvantile {

// The signed-in user as the service describes it.
struct AccountUser {
    std::string maskedEmail;                 // masked by the service, shown as is
    std::optional<std::int64_t> registeredAt; // seconds since 1970; left out when absent

    bool operator==(const AccountUser&) const = default;
};

// The signed-in session, kept in memory and, as JSON, in the secret store.
struct AccountSession {
    std::string token; // 64 lower-case hexadecimal digits
    AccountUser user;
    std::int64_t expiresAt = 0; // seconds since 1970

    bool operator==(const AccountSession&) const = default;
};

// The service answered with a status outside 2xx. what() is the text shown to
// the user: the reply's messageZh, or "账号服务暂不可用，请稍后重试".
class AccountFailure : public std::runtime_error {
public:
    AccountFailure(int code, const std::string& text);
    int code() const noexcept { return m_code; }
    const std::string& text() const noexcept { return m_text; }

private:
    int m_code;
    std::string m_text;
};

// Replies of the account endpoints. Unknown keys are ignored.
struct LoginStart {
    std::string challenge;
    std::optional<std::int64_t> retryAfter;
};
struct LoginGrant {
    std::string token;
    std::int64_t expiresAt = 0;
};
struct SessionReply {
    AccountUser user;
    std::int64_t expiresAt = 0;
};
struct TicketReply {
    std::string url;
};

// JSON form of the stored session: {"expiresAt", "token", "user": {"maskedEmail",
// "registeredAt"?}}.
Json encodeSession(const AccountSession& session);

// Decoders: parse the bytes as JSON and read the fields; raise
// nlohmann::json::parse_error or DecodingError.
AccountSession decodeSession(const Bytes& bytes);
LoginStart decodeLoginStart(const Bytes& bytes);
LoginGrant decodeLoginGrant(const Bytes& bytes);
SessionReply decodeSessionReply(const Bytes& bytes);
TicketReply decodeTicketReply(const Bytes& bytes);

} // namespace corvantile
