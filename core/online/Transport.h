#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/foundation/Records.h"

namespace corvantile {

// How a transport reaches the service. A default-constructed value is the real
// service as the build configured it. Only the test suite fills these in, so that
// a local HTTPS server can stand in for the service host; the programs never read
// them from the environment or from preferences.
struct TransportOptions {
    // PEM file of the only roots to trust; empty: the system's trust store.
    std::string caBundle;
    // curl connect-to mapping, "<service host>:443:127.0.0.1:<port>"; empty: none.
    // When set, proxies are bypassed too.
    std::string connectTo;
    // How long a transfer may go without any data, and the shortest whole-transfer
    // limit (see transferLimit). Only the test suite shortens them, so that a
    // slow or stalled reply shows its effect in seconds rather than minutes.
    std::chrono::milliseconds stall{20000};
    std::chrono::milliseconds transferFloor{60000};
};

// The longest a whole transfer may take once the reply announced `announced`
// bytes (negative: not known yet): `floor`, or long enough to receive them at
// 64 KiB/s in whole seconds, whichever is longer. A package of a few megabytes
// thus gets minutes, while small requests keep the floor.
std::chrono::milliseconds transferLimit(std::int64_t announced,
                                        std::chrono::milliseconds floor = std::chrono::milliseconds(60000));

// What came back: the whole body (never more than the caller's limit) and the
// HTTP status, which the transport does not interpret.
struct FetchReply {
    Bytes body;
    int status = 0;
};

// A failure of the network layer (no connection, DNS, TLS, timeout). `code()`
// is the CURLcode and `detail()` libcurl's own wording; what() is a Chinese
// sentence with a next step, chosen by the kind of failure
// (transportSentence), followed by the detail in brackets so that it can
// still be read and copied.
class TransportError : public std::runtime_error {
public:
    TransportError(int code, const std::string& detail);
    int code() const noexcept { return m_code; }
    const std::string& detail() const noexcept { return m_detail; }

private:
    int m_code;
    std::string m_detail;
};

// The user's sentence for a CURLcode: no connection, time-out, a certificate
// that is not the service's, or any other failure of the transfer.
const char* transportSentence(int code) noexcept;

// The one HTTPS client. Requests go only to the service host over HTTPS, never
// follow a redirect (the 3xx comes back as the reply), keep no cookies and no
// cache, stall out after 20 s without data, give up when the whole transfer
// takes longer than transferLimit allows for the announced size (60 s for small
// or unannounced replies), and never hold more than the caller's byte limit.
// Both time-outs raise TransportError with CURLE_OPERATION_TIMEDOUT.
//
// A Transport holds no state beyond its options: every fetch uses its own
// connection handle, so one instance may serve several threads at once and a
// fresh instance per call behaves exactly like a long-lived one. fetch blocks
// the calling thread until the reply is complete.
class Transport {
public:
    Transport();
    explicit Transport(TransportOptions options);

    // Sends one request and reads the whole reply.
    //   url     must be https://<service host>/... with no user, password or port,
    //           else NativeError "网络地址不受信任" and nothing is sent.
    //   limit   the largest body accepted, in bytes. An announced Content-Length
    //           above it raises NativeError "下载超出大小限制" before the body is
    //           read; a body that grows past it raises NativeError "服务回复过大".
    //   method  "GET" or "POST" (anything else: std::invalid_argument).
    //   body    sent with Content-Type application/json when present.
    //   token   sent as "Authorization: Bearer <token>" when present.
    //   installationKey sent as X-Corvantile-Installation-Key when present.
    // A reply without an HTTP status raises NativeError "服务回复无效"; network
    // failures raise TransportError. Any HTTP status is returned, not raised.
    FetchReply fetch(std::string_view url, std::int64_t limit, std::string_view method = "GET",
                     const std::optional<Bytes>& body = std::nullopt,
                     const std::optional<std::string>& token = std::nullopt,
                     const std::optional<std::string>& installationKey = std::nullopt) const;

    const TransportOptions& options() const noexcept { return m_options; }

private:
    TransportOptions m_options;
};

// The service base URL fixed by the build ("https://" and the host, no port, no
// path) and its host, which every URL is compared against as an exact string.
std::string serviceURL();
std::string serviceHost();

// Transport limits of the callers, in bytes.
inline constexpr std::int64_t kAccountReplyLimit = 32768;
inline constexpr std::int64_t kReportReplyLimit = 8192;
inline constexpr std::int64_t kDocumentReplyLimit = 262144;

} // namespace corvantile
