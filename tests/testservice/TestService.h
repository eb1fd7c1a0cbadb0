#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/foundation/Records.h"
#include "core/online/Transport.h"
#include "tests/support/TempDir.h"
#include "tests/testservice/TestCertificates.h"

namespace httplib {
class SSLServer;
}

namespace corvantile::testing {

// One request as the test service received it.
struct ServiceRequest {
    std::string method;
    std::string path;                              // without the query
    std::multimap<std::string, std::string> query; // decoded query parameters
    std::multimap<std::string, std::string> headers; // names in lower case
    std::string body;

    bool hasHeader(const std::string& name) const; // name in any case
    std::string header(const std::string& name) const; // "" when absent
    std::string param(const std::string& name) const;  // "" when absent
    Json json() const; // the body as JSON; raises nlohmann::json::parse_error
};

// What the service answers. The default is an empty 200.
struct ServiceReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers; // extra fields
    // Send the body in chunks without Content-Length (unknown length).
    bool chunked = false;
    // Pause after the header, before the body's first byte (a slow or stalled body;
    // both chunked and announced bodies). Cut short when the service stops.
    std::chrono::milliseconds stall{0};
    // Send the body in pieces of `trickleBytes`, waiting `trickle` before each one
    // (a slow but steady body; both chunked and announced bodies). Cut short when
    // the service stops.
    std::chrono::milliseconds trickle{0};
    std::size_t trickleBytes = 1024;

    static ServiceReply json(int status, const Json& value); // compact JSON body
    static ServiceReply text(int status, std::string body, std::string contentType = "text/plain");
    // A 3xx with a Location field and a short body.
    static ServiceReply redirect(int status, const std::string& location);
    // `size` bytes of 'x'; `chunked` leaves Content-Length out.
    static ServiceReply sized(std::int64_t size, bool chunked);
};

using ServiceHandler = std::function<ServiceReply(const ServiceRequest&)>;

// Which certificate the service presents.
enum class ServiceCertificate {
    Trusted,    // issued by the service's CA for the service host
    OtherHost,  // issued by the service's CA for another host name
    Expired,    // issued by the service's CA for the service host, expired
    SelfSigned, // for the service host, signed by itself (not in the bundle)
};

// A small HTTPS server on 127.0.0.1 standing in for the maker's web service.
//
// It starts listening in the constructor on a free port with a certificate made
// at that moment, and stops in the destructor (or stop()). Point a Transport at
// it with transportOptions(): the CA bundle file holds only this service's CA and
// the connect-to mapping sends "<service host>:443" to the local port, so the
// transport still sees and checks the real service host name.
//
// Routing: every request is logged first, then answered by the handler set with
// route()/answer() for its method and exact path (without the query). Paths with
// no handler get 404 {"messageZh":"接口不存在"}. The account and usage endpoints
// below are built in; a route set for the same method and path replaces the
// built-in one, which is how tests switch on a failure case:
//   service.answer("GET", "/api/desktop/session", ServiceReply::json(500, {{"messageZh", "维护中"}}));
//   service.answer("GET", "/desktop/products/stable.json", ServiceReply::text(200, catalogueBytes, "application/json"));
//   service.route("GET", "/api/public-download", [](const ServiceRequest& r) { ... r.param("file") ... });
// restoreBuiltIn() puts the built-in handler of a path back.
//
// Built-in endpoints (a small but real account and usage back end):
//   POST /api/desktop/login/start   email, accepted=true, termsVersion, proof (64 hex), version
//        → {"challenge": 64 hex, "retryAfter": retryAfter() if set}; the code to expect is
//          code() (default "123456")
//   POST /api/desktop/login/verify  challenge, verifier (sha256(verifier)==proof), code
//        → {"token": 64 hex, "expiresAt": now+30 days}; else 400 {"messageZh": ...}
//   GET  /api/desktop/session       Authorization: Bearer <token>
//        → {"user": {"maskedEmail", "registeredAt"}, "expiresAt"}; unknown token 401
//   POST /api/desktop/logout        bearer token, {} → 200 {} and the token is revoked
//   POST /api/desktop/browser-ticket bearer token, {}
//        → {"url": "https://<service host>/desktop-signin#<64 hex>"}
//   POST /api/app/install | heartbeat | disable-metrics   {"installationId": 32 hex} with
//        X-Corvantile-Installation-Key (64 hex) → 200 {"ok": true}; else 400
//
// All handlers run on the server's worker threads; the methods here are thread-safe.
class TestService {
public:
    explicit TestService(ServiceCertificate certificate = ServiceCertificate::Trusted);
    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    int port() const { return m_port; }
    // Options for a Transport (or any service taking TransportOptions) to reach
    // this server as the service host.
    corvantile::TransportOptions transportOptions() const;
    // The CA bundle file (PEM) the transport trusts.
    std::string caBundlePath() const;

    void route(const std::string& method, const std::string& path, ServiceHandler handler);
    void answer(const std::string& method, const std::string& path, ServiceReply reply);
    void restoreBuiltIn(const std::string& method, const std::string& path);

    // Every request received so far, oldest first, and the ones for one path.
    std::vector<ServiceRequest> requests() const;
    std::vector<ServiceRequest> requestsTo(const std::string& path) const;
    void clearRequests();

    // Switches of the built-in account back end.
    void setCode(std::string code);
    std::string code() const;
    void setRetryAfter(std::optional<Json> retryAfter); // any JSON value, or left out
    // Tokens issued by login/verify and not revoked by logout.
    std::vector<std::string> liveTokens() const;
    // Installation ids that reported, by endpoint name ("install", ...).
    std::vector<std::string> reports(const std::string& name) const;

    // Stops listening at once (later requests fail to connect); stalled replies
    // are cut short. Idempotent; the destructor calls it.
    void stop();

    // Waits up to `duration`, returning early when the service stops. For
    // handlers that want to be slow.
    void pause(std::chrono::milliseconds duration);

private:
    void installBuiltIns();
    ServiceReply dispatch(const ServiceRequest& request);

    TempDir m_folder;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    int m_port = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stopping = false;
    std::map<std::pair<std::string, std::string>, ServiceHandler> m_routes;
    std::map<std::pair<std::string, std::string>, ServiceHandler> m_builtIns;
    std::vector<ServiceRequest> m_log;

    // Account back end.
    struct Pending {
        std::string email;
        std::string proof;
    };
    std::string m_code = "123456";
    std::optional<Json> m_retryAfter;
    std::map<std::string, Pending> m_challenges;
    std::map<std::string, std::string> m_tokens; // token → e-mail
    std::map<std::string, std::vector<std::string>> m_reports;
};

} // namespace corvantile::testing
