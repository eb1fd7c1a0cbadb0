/*
 * Decodes account-service JSON replies into session, login-start, login-grant, session-reply and
 * ticket structs, and encodes a session back to JSON. Each decoder parses the bytes as an object,
 * then reads fields through helpers that raise DecodingError naming the field when it is missing
 * or of the wrong kind. Required fields must be present; an optional integer that is absent or
 * null reads as empty. encodeSession writes registeredAt only when set, matching what decodeUser
 * accepts.
 */
#include "core/online/AccountRecords.h"

namespace corvantile {

namespace {

Json object(const Bytes& bytes)
{
    // Malformed text raises nlohmann's parse_error from parseJson, not DecodingError; only a
    // parsed non-object is reported here.
    Json value = parseJson(bytes);
    if (!value.is_object()) {
        throw DecodingError("expected a JSON object");
    }
    return value;
}

const Json& field(const Json& record, const char* key)
{
    auto it = record.find(key);
    if (it == record.end()) {
        throw DecodingError(std::string("missing field \"") + key + "\"");
    }
    return *it;
}

std::string requiredString(const Json& record, const char* key)
{
    const Json& value = field(record, key);
    if (!value.is_string()) {
        throw DecodingError(std::string("field \"") + key + "\" is not a string");
    }
    return value.get<std::string>();
}

std::int64_t integerValue(const Json& value, const char* key)
{
    // Whole numbers only: 3 and 3.0, never 3.5 or "3".
    if (auto number = integralValue(value)) {
        return *number;
    }
    throw DecodingError(std::string("field \"") + key + "\" is not an integer");
}

std::int64_t requiredInteger(const Json& record, const char* key)
{
    return integerValue(field(record, key), key);
}

std::optional<std::int64_t> optionalInteger(const Json& record, const char* key)
{
    auto it = record.find(key);
    // An explicit null reads as absent, but a present value of any other non-integer kind still
    // raises.
    if (it == record.end() || it->is_null()) {
        return std::nullopt;
    }
    return integerValue(*it, key);
}

AccountUser decodeUser(const Json& record)
{
    const Json& user = field(record, "user");
    if (!user.is_object()) {
        throw DecodingError("field \"user\" is not an object");
    }
    return AccountUser{requiredString(user, "maskedEmail"), optionalInteger(user, "registeredAt")};
}

} // namespace

// The text is kept both as what() and in m_text, beside the numeric code.
AccountFailure::AccountFailure(int code, const std::string& text) : std::runtime_error(text), m_code(code), m_text(text)
{
}

Json encodeSession(const AccountSession& session)
{
    Json user{{"maskedEmail", session.user.maskedEmail}};
    if (session.user.registeredAt) {
        user["registeredAt"] = *session.user.registeredAt;
    }
    return Json{{"token", session.token}, {"user", user}, {"expiresAt", session.expiresAt}};
}

AccountSession decodeSession(const Bytes& bytes)
{
    const Json record = object(bytes);
    // Braced initialisation evaluates left to right, so the first missing field in token, user,
    // expiresAt order is the one reported.
    return AccountSession{requiredString(record, "token"), decodeUser(record), requiredInteger(record, "expiresAt")};
}

LoginStart decodeLoginStart(const Bytes& bytes)
{
    const Json record = object(bytes);
    return LoginStart{requiredString(record, "challenge"), optionalInteger(record, "retryAfter")};
}

LoginGrant decodeLoginGrant(const Bytes& bytes)
{
    const Json record = object(bytes);
    return LoginGrant{requiredString(record, "token"), requiredInteger(record, "expiresAt")};
}

SessionReply decodeSessionReply(const Bytes& bytes)
{
    const Json record = object(bytes);
    return SessionReply{decodeUser(record), requiredInteger(record, "expiresAt")};
}

TicketReply decodeTicketReply(const Bytes& bytes)
{
    return TicketReply{requiredString(object(bytes), "url")};
}

} // namespace corvantile
