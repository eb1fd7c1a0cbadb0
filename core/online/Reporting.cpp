/*
 * Keeps the anonymous installation credential in its own secret-store item and posts usage reports
 * that pass its secret to the transport. state() reads the credential, or creates and adds one.
 * sync() checks the credential's form, then sends install plus heartbeat, or disable-metrics, each
 * through a fresh Transport.
 */
#include "core/online/Reporting.h"

#include "core/foundation/Build.h"
#include "core/foundation/Digest.h"
#include "core/foundation/FaultPoint.h"
#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Text.h"
#include "core/online/OnlineMessages.h"
#include "core/online/SecretItem.h"
#include "core/online/ServiceURL.h"

namespace corvantile::Reporting {

namespace {

const SecretItem& item()
{
    static const SecretItem installation(kService, kAccount);
    return installation;
}

Json newCredential()
{
    try {
        // A failure of either the identifier or the random secret is reported as missing
        // randomness.
        return Json{{"installationId", uuid()}, {"secret", hexString(randomBytes(32))}};
    } catch (const std::exception&) {
        throw NativeError(messages::kReportingNoRandom);
    }
}

std::string stringMember(const Json& record, const char* key)
{
    auto it = record.find(key);
    // A missing or non-string member becomes empty text, which then fails the format check in
    // sync().
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void send(const std::string& name, const Json& body, const std::string& secret, const TransportOptions& options)
{
    const Transport transport(options);
    const FetchReply reply =
        transport.fetch(serviceURL() + "/api/app/" + name, kReportReplyLimit, "POST", jsonData(body), std::nullopt, secret);
    // Any status but 200, including other 2xx codes, counts as a failure.
    require(reply.status == 200, messages::kReportingNotSynced);
}

} // namespace

Json state()
{
    std::optional<Bytes> stored;
    try {
        stored = item().read();
    } catch (const SecretStoreError&) {
        throw NativeError(messages::kReportingKeychainUnavailable);
    }
    // With no item yet, a new credential is made. The credential returned is the one just added,
    // not read back.
    if (!stored) {
        Json credential = newCredential();
        faultPoint("reporting.adding");
        // An add, never a replace: when a concurrent first call has stored its
        // credential meanwhile, that one stays and this call fails.
        try {
            item().add(jsonData(credential));
        } catch (const SecretStoreError&) {
            throw NativeError(messages::kReportingSaveFailed);
        }
        return credential;
    }
    // A stored item is returned as parsed, with its fields unchecked; sync() checks them.
    return jsonRecord(*stored);
}

void sync(bool enabled, const TransportOptions& options)
{
    const Json credential = state();
    const std::string id = stringMember(credential, "installationId");
    const std::string secret = stringMember(credential, "secret");
    // \z, not $: a trailing line break must not pass as part of either value.
    require(matches(id, "^[a-f0-9]{32}\\z") && matches(secret, "^[a-f0-9]{64}\\z"),
            messages::kReportingCredentialFormat);
    if (enabled) {
        send("install",
             Json{{"installationId", id}, {"appVersion", build::kMacVersion}, {"assistantVersion", ""},
                  {"platform", "macos"}},
             secret, options);
        // heartbeat is sent only after install got 200, since send() throws otherwise.
        send("heartbeat", Json{{"installationId", id}}, secret, options);
    } else {
        send("disable-metrics", Json{{"installationId", id}}, secret, options);
    }
}

} // namespace corvantile::Reporting
