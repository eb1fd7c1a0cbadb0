#include "tests/testservice/TestService.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

#include <httplib.h>

#include "core/foundation/Digest.h"
#include "core/foundation/Text.h"
#include "core/online/Transport.h"

namespace corvantile::testing {

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::int64_t now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::string randomHex(std::size_t bytes)
{
    return hexString(randomBytes(bytes));
}

ServiceReply failure(int status, const std::string& message)
{
    return ServiceReply::json(status, Json{{"messageZh", message}});
}

// The JSON object of a request body, or nullopt when it is not one.
std::optional<Json> objectBody(const ServiceRequest& request)
{
    Json value = Json::parse(request.body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        return std::nullopt;
    }
    return value;
}

std::string bearer(const ServiceRequest& request)
{
    const std::string value = request.header("Authorization");
    const std::string prefix = "Bearer ";
    return value.rfind(prefix, 0) == 0 ? value.substr(prefix.size()) : std::string();
}

void writeText(const std::filesystem::path& file, const std::string& text)
{
    writeFile(file, text);
}

} // namespace

bool ServiceRequest::hasHeader(const std::string& name) const
{
    return headers.count(lower(name)) > 0;
}

std::string ServiceRequest::header(const std::string& name) const
{
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

std::string ServiceRequest::param(const std::string& name) const
{
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

Json ServiceRequest::json() const
{
    return Json::parse(body);
}

ServiceReply ServiceReply::json(int status, const Json& value)
{
    ServiceReply reply;
    reply.status = status;
    reply.body = value.dump();
    return reply;
}

ServiceReply ServiceReply::text(int status, std::string body, std::string contentType)
{
    ServiceReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    return reply;
}

ServiceReply ServiceReply::redirect(int status, const std::string& location)
{
    ServiceReply reply = text(status, "moved", "text/plain");
    reply.headers.emplace_back("Location", location);
    return reply;
}

ServiceReply ServiceReply::sized(std::int64_t size, bool chunked)
{
    ServiceReply reply = text(200, std::string(static_cast<std::size_t>(size), 'x'), "application/octet-stream");
    reply.chunked = chunked;
    return reply;
}

TestService::TestService(ServiceCertificate certificate)
{
    const std::string host = serviceHost();
    TestCA ca;
    PemIdentity identity;
    switch (certificate) {
    case ServiceCertificate::Trusted:
        identity = ca.issue(host);
        break;
    case ServiceCertificate::OtherHost:
        identity = ca.issue("other." + host);
        break;
    case ServiceCertificate::Expired:
        identity = ca.issue(host, true);
        break;
    case ServiceCertificate::SelfSigned:
        identity = selfSignedIdentity(host);
        break;
    }
    writeText(m_folder / "ca.pem", ca.certificate());
    writeText(m_folder / "server.pem", identity.certificate);
    writeText(m_folder / "server-key.pem", identity.key);

    m_server = std::make_unique<httplib::SSLServer>((m_folder / "server.pem").c_str(),
                                                    (m_folder / "server-key.pem").c_str());
    if (!m_server->is_valid()) {
        throw std::runtime_error("test service: TLS set-up failed");
    }
    // Header and body go out as separate writes; without this each small reply
    // waits for a delayed acknowledgement.
    m_server->set_tcp_nodelay(true);
    installBuiltIns();

    auto handle = [this](const httplib::Request& in, httplib::Response& out) {
        ServiceRequest request;
        request.method = in.method;
        request.path = in.path;
        request.body = in.body;
        for (const auto& [name, value] : in.params) {
            request.query.emplace(name, value);
        }
        for (const auto& [name, value] : in.headers) {
            // httplib adds these itself; they never came over the wire.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
                continue;
            }
            request.headers.emplace(lower(name), value);
        }
        ServiceReply reply = dispatch(request);

        out.status = reply.status;
        for (const auto& [name, value] : reply.headers) {
            out.set_header(name, value);
        }
        if (reply.stall.count() == 0 && reply.trickle.count() == 0 && !reply.chunked) {
            if (!reply.body.empty() || reply.status != 204) {
                out.set_content(reply.body, reply.contentType.c_str());
            }
            return;
        }
        auto body = std::make_shared<std::string>(std::move(reply.body));
        const auto stall = reply.stall;
        const auto trickle = reply.trickle;
        // Chunks of 1 KiB; an announced body goes out in one write unless it trickles.
        const size_t piece = reply.trickle.count() > 0 ? std::max<size_t>(1, reply.trickleBytes)
                             : reply.chunked         ? 1024
                                                     : body->size();
        // Writes the next piece of the body from `offset`, after the pauses asked for.
        auto writePiece = [this, body, stall, trickle, piece](size_t offset, size_t length, httplib::DataSink& sink) {
            if (offset == 0 && stall.count() > 0) {
                pause(stall);
            }
            if (trickle.count() > 0) {
                pause(trickle);
            }
            return sink.write(body->data() + offset, std::min(piece, length));
        };
        if (reply.chunked) {
            out.set_chunked_content_provider(reply.contentType, [this, body, stall, writePiece](size_t offset, httplib::DataSink& sink) {
                if (offset >= body->size()) {
                    if (offset == 0 && stall.count() > 0) {
                        pause(stall);
                    }
                    sink.done();
                    return true;
                }
                return writePiece(offset, body->size() - offset, sink);
            });
        } else {
            out.set_content_provider(body->size(), reply.contentType, writePiece);
        }
    };
    m_server->Get(".*", handle);
    m_server->Post(".*", handle);

    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) {
        throw std::runtime_error("test service: cannot bind to 127.0.0.1");
    }
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    for (int i = 0; i < 500 && !m_server->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!m_server->is_running()) {
        stop();
        throw std::runtime_error("test service: server did not start");
    }
}

TestService::~TestService()
{
    stop();
}

void TestService::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_stopped.notify_all();
    if (m_server) {
        m_server->stop();
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void TestService::pause(std::chrono::milliseconds duration)
{
    std::unique_lock lock(m_mutex);
    m_stopped.wait_for(lock, duration, [this] { return m_stopping; });
}

corvantile::TransportOptions TestService::transportOptions() const
{
    return corvantile::TransportOptions{caBundlePath(), serviceHost() + ":443:127.0.0.1:" + std::to_string(m_port)};
}

std::string TestService::caBundlePath() const
{
    return (m_folder / "ca.pem").string();
}

void TestService::route(const std::string& method, const std::string& path, ServiceHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_routes[{method, path}] = std::move(handler);
}

void TestService::answer(const std::string& method, const std::string& path, ServiceReply reply)
{
    route(method, path, [reply](const ServiceRequest&) { return reply; });
}

void TestService::restoreBuiltIn(const std::string& method, const std::string& path)
{
    std::lock_guard lock(m_mutex);
    m_routes.erase({method, path});
}

std::vector<ServiceRequest> TestService::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_log;
}

std::vector<ServiceRequest> TestService::requestsTo(const std::string& path) const
{
    std::lock_guard lock(m_mutex);
    std::vector<ServiceRequest> found;
    std::copy_if(m_log.begin(), m_log.end(), std::back_inserter(found),
                 [&path](const ServiceRequest& r) { return r.path == path; });
    return found;
}

void TestService::clearRequests()
{
    std::lock_guard lock(m_mutex);
    m_log.clear();
}

void TestService::setCode(std::string code)
{
    std::lock_guard lock(m_mutex);
    m_code = std::move(code);
}

std::string TestService::code() const
{
    std::lock_guard lock(m_mutex);
    return m_code;
}

void TestService::setRetryAfter(std::optional<Json> retryAfter)
{
    std::lock_guard lock(m_mutex);
    m_retryAfter = std::move(retryAfter);
}

std::vector<std::string> TestService::liveTokens() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> tokens;
    for (const auto& [token, email] : m_tokens) {
        tokens.push_back(token);
    }
    return tokens;
}

std::vector<std::string> TestService::reports(const std::string& name) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_reports.find(name);
    return it == m_reports.end() ? std::vector<std::string>() : it->second;
}

ServiceReply TestService::dispatch(const ServiceRequest& request)
{
    ServiceHandler handler;
    {
        std::lock_guard lock(m_mutex);
        m_log.push_back(request);
        const std::pair key{request.method, request.path};
        if (auto it = m_routes.find(key); it != m_routes.end()) {
            handler = it->second;
        } else if (auto builtIn = m_builtIns.find(key); builtIn != m_builtIns.end()) {
            handler = builtIn->second;
        }
    }
    if (!handler) {
        return failure(404, "接口不存在");
    }
    return handler(request);
}

void TestService::installBuiltIns()
{
    m_builtIns[{"POST", "/api/desktop/login/start"}] = [this](const ServiceRequest& request) {
        const auto body = objectBody(request);
        if (!body || !(*body)["email"].is_string() || (*body)["accepted"] != true ||
            !(*body)["termsVersion"].is_string() || !(*body)["version"].is_string() ||
            !(*body)["proof"].is_string() || !matches((*body)["proof"].get<std::string>(), "^[a-f0-9]{64}$")) {
            return failure(400, "请求内容不完整");
        }
        const std::string challenge = randomHex(32);
        Json reply{{"challenge", challenge}};
        std::lock_guard lock(m_mutex);
        m_challenges[challenge] = Pending{(*body)["email"], (*body)["proof"]};
        if (m_retryAfter) {
            reply["retryAfter"] = *m_retryAfter;
        }
        return ServiceReply::json(200, reply);
    };
    m_builtIns[{"POST", "/api/desktop/login/verify"}] = [this](const ServiceRequest& request) {
        const auto body = objectBody(request);
        if (!body || !(*body)["challenge"].is_string() || !(*body)["verifier"].is_string() ||
            !(*body)["code"].is_string()) {
            return failure(400, "请求内容不完整");
        }
        std::lock_guard lock(m_mutex);
        auto pending = m_challenges.find((*body)["challenge"].get<std::string>());
        if (pending == m_challenges.end() || sha256((*body)["verifier"].get<std::string>()) != pending->second.proof ||
            (*body)["code"] != m_code) {
            return failure(400, "验证码不正确或已过期");
        }
        const std::string token = randomHex(32);
        m_tokens[token] = pending->second.email;
        m_challenges.erase(pending);
        return ServiceReply::json(200, Json{{"token", token}, {"expiresAt", now() + 30 * 86400}});
    };
    m_builtIns[{"GET", "/api/desktop/session"}] = [this](const ServiceRequest& request) {
        std::lock_guard lock(m_mutex);
        auto session = m_tokens.find(bearer(request));
        if (session == m_tokens.end()) {
            return failure(401, "登录已失效，请重新登录");
        }
        const std::string& email = session->second;
        const auto at = email.find('@');
        const std::string masked = email.substr(0, 1) + "***" + (at == std::string::npos ? "" : email.substr(at));
        return ServiceReply::json(200, Json{{"user", {{"maskedEmail", masked}, {"registeredAt", 1767225600}}},
                                            {"expiresAt", now() + 30 * 86400}});
    };
    m_builtIns[{"POST", "/api/desktop/logout"}] = [this](const ServiceRequest& request) {
        std::lock_guard lock(m_mutex);
        m_tokens.erase(bearer(request));
        return ServiceReply::json(200, Json::object());
    };
    m_builtIns[{"POST", "/api/desktop/browser-ticket"}] = [this](const ServiceRequest& request) {
        std::lock_guard lock(m_mutex);
        if (m_tokens.count(bearer(request)) == 0) {
            return failure(401, "登录已失效，请重新登录");
        }
        return ServiceReply::json(200, Json{{"url", "https://" + serviceHost() + "/desktop-signin#" + randomHex(32)}});
    };
    for (const std::string name : {"install", "heartbeat", "disable-metrics"}) {
        m_builtIns[{"POST", "/api/app/" + name}] = [this, name](const ServiceRequest& request) {
            const auto body = objectBody(request);
            if (!body || !(*body)["installationId"].is_string() ||
                !matches((*body)["installationId"].get<std::string>(), "^[a-f0-9]{32}$") ||
                !matches(request.header("X-Corvantile-Installation-Key"), "^[a-f0-9]{64}$")) {
                return failure(400, "统计请求无效");
            }
            std::lock_guard lock(m_mutex);
            m_reports[name].push_back((*body)["installationId"]);
            return ServiceReply::json(200, Json{{"ok", true}});
        };
    }
}

} // namespace corvantile::testing
