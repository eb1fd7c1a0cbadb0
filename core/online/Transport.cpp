#include "core/online/Transport.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "core/foundation/Build.h"
#include "core/foundation/NativeError.h"
#include "core/online/OnlineMessages.h"
#include "core/online/ServiceURL.h"

namespace corvantile {

namespace {

// The slowest link a whole transfer is planned for, in bytes per second.
constexpr std::int64_t kSlowestRate = 65536;

void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw TransportError(CURLE_FAILED_INIT, "curl_global_init failed");
        }
    });
}

struct EasyFree {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct ListFree {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// What the callbacks of one transfer share.
struct Exchange {
    CURL* handle = nullptr;
    std::int64_t limit = 0;
    std::chrono::milliseconds stall{0};
    std::chrono::milliseconds transferFloor{0};
    Bytes body;
    bool announcedTooLarge = false;
    bool grewTooLarge = false;
    bool stalled = false;
    // The whole-transfer limit in force when the transfer was ended for it.
    std::optional<std::chrono::milliseconds> overran;
    curl_off_t uploaded = 0;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point lastData;
};

// libcurl's one error path: every failed easy call becomes a TransportError with
// libcurl's own text.
void check(CURLcode code, const char* detail = nullptr)
{
    if (code != CURLE_OK) {
        std::string text = curl_easy_strerror(code);
        if (detail && *detail) {
            text += ": ";
            text += detail;
        }
        throw TransportError(code, text);
    }
}

template <typename T>
void setOption(CURL* handle, CURLoption option, T value)
{
    check(curl_easy_setopt(handle, option, value));
}

size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto* exchange = static_cast<Exchange*>(user);
    const size_t bytes = size * count;
    exchange->lastData = std::chrono::steady_clock::now();
    const std::string_view line(data, bytes);
    // The blank line closes a header block: the announced length is known now,
    // before any byte of the body arrives. Interim 1xx blocks announce nothing.
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(exchange->handle, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t announced = -1;
        curl_easy_getinfo(exchange->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (status >= 200 && announced > exchange->limit) {
            exchange->announcedTooLarge = true;
            return 0;
        }
    }
    return bytes;
}

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* exchange = static_cast<Exchange*>(user);
    const size_t bytes = size * count;
    exchange->lastData = std::chrono::steady_clock::now();
    if (static_cast<std::int64_t>(exchange->body.size() + bytes) > exchange->limit) {
        exchange->grewTooLarge = true;
        return 0;
    }
    exchange->body.append(data, bytes);
    return bytes;
}

// libcurl calls this at least about once a second, also while nothing arrives,
// which is what turns "no data for 20 s" into a stall error. The whole-transfer
// limit is kept here rather than in CURLOPT_TIMEOUT because it depends on the
// announced size, which libcurl reports as dltotal once the header is in (0
// while unknown, and for a body without Content-Length).
int onProgress(void* user, curl_off_t downloadTotal, curl_off_t, curl_off_t, curl_off_t uploaded)
{
    auto* exchange = static_cast<Exchange*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (uploaded != exchange->uploaded) {
        exchange->uploaded = uploaded;
        exchange->lastData = now;
    }
    if (now - exchange->lastData > exchange->stall) {
        exchange->stalled = true;
        return 1;
    }
    const auto allowed = transferLimit(downloadTotal, exchange->transferFloor);
    if (now - exchange->started > allowed) {
        exchange->overran = allowed;
        return 1;
    }
    return 0;
}

} // namespace

std::chrono::milliseconds transferLimit(std::int64_t announced, std::chrono::milliseconds floor)
{
    if (announced <= 0) {
        return floor;
    }
    const std::int64_t wholeSeconds = announced / kSlowestRate + (announced % kSlowestRate != 0 ? 1 : 0);
    return std::max(floor, std::chrono::milliseconds(std::chrono::seconds(wholeSeconds)));
}

const char* transportSentence(int code) noexcept
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return messages::kNoConnection;
    case CURLE_OPERATION_TIMEDOUT:
        return messages::kTimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
        return messages::kCertificateInvalid;
    default:
        return messages::kTransferFailed;
    }
}

TransportError::TransportError(int code, const std::string& detail)
    : std::runtime_error(std::string(transportSentence(code)) + "（" + detail + "）")
    , m_code(code)
    , m_detail(detail)
{
}

Transport::Transport() : Transport(TransportOptions{}) {}

Transport::Transport(TransportOptions options) : m_options(std::move(options))
{
    globalInit();
}

FetchReply Transport::fetch(std::string_view url, std::int64_t limit, std::string_view method,
                            const std::optional<Bytes>& body, const std::optional<std::string>& token,
                            const std::optional<std::string>& installationKey) const
{
    require(trustedServiceURL(url), messages::kUntrustedURL);
    if (method != "GET" && method != "POST") {
        throw std::invalid_argument("unsupported HTTP method");
    }
    if (limit < 0) {
        throw std::invalid_argument("negative byte limit");
    }
    if (method == "GET" && body) {
        throw std::invalid_argument("GET request with a body");
    }
    // A line break in a header value would start a header of its own.
    for (const auto* value : {&token, &installationKey}) {
        if (*value && (*value)->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            throw std::invalid_argument("line break in a header value");
        }
    }

    std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
    if (!handle) {
        throw TransportError(CURLE_FAILED_INIT, "curl_easy_init failed");
    }
    CURL* h = handle.get();
    Exchange exchange;
    exchange.handle = h;
    exchange.limit = limit;
    exchange.stall = m_options.stall;
    exchange.transferFloor = m_options.transferFloor;
    char errorText[CURL_ERROR_SIZE] = {};

    const std::string target(url);
    setOption(h, CURLOPT_ERRORBUFFER, errorText);
    setOption(h, CURLOPT_URL, target.c_str());
    setOption(h, CURLOPT_PROTOCOLS_STR, "https");
    setOption(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Redirects come back to the caller as the reply itself.
    setOption(h, CURLOPT_FOLLOWLOCATION, 0L);
    // No cookie file is ever named, so the cookie engine stays off; no netrc,
    // no credentials from anywhere.
    setOption(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    setOption(h, CURLOPT_NOSIGNAL, 1L);
    setOption(h, CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(h, CURLOPT_SSL_VERIFYHOST, 2L);
    setOption(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.stall.count()));
    // No fixed whole-transfer limit: onProgress keeps one that grows with the size.
    setOption(h, CURLOPT_TIMEOUT_MS, 0L);
    setOption(h, CURLOPT_NOPROGRESS, 0L);
    setOption(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    setOption(h, CURLOPT_XFERINFODATA, &exchange);
    setOption(h, CURLOPT_HEADERFUNCTION, &onHeader);
    setOption(h, CURLOPT_HEADERDATA, &exchange);
    setOption(h, CURLOPT_WRITEFUNCTION, &onBody);
    setOption(h, CURLOPT_WRITEDATA, &exchange);
    if (!m_options.caBundle.empty()) {
        setOption(h, CURLOPT_CAINFO, m_options.caBundle.c_str());
        setOption(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    std::unique_ptr<curl_slist, ListFree> connectTo;
    if (!m_options.connectTo.empty()) {
        connectTo.reset(curl_slist_append(nullptr, m_options.connectTo.c_str()));
        setOption(h, CURLOPT_CONNECT_TO, connectTo.get());
        setOption(h, CURLOPT_PROXY, "");
    }

    // The request carries exactly these fields; "Accept:" and "Expect:" with no
    // value keep libcurl from adding its own.
    std::unique_ptr<curl_slist, ListFree> headers;
    auto addHeader = [&headers](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) {
            throw std::bad_alloc();
        }
        headers.release();
        headers.reset(next);
    };
    addHeader(std::string("User-Agent: ") + build::kUserAgent);
    if (body) {
        addHeader("Content-Type: application/json");
    } else if (method == "POST") {
        // libcurl would otherwise label an empty POST as a form.
        addHeader("Content-Type:");
    }
    if (token) {
        addHeader("Authorization: Bearer " + *token);
    }
    if (installationKey) {
        addHeader("X-Corvantile-Installation-Key: " + *installationKey);
    }
    addHeader("Accept:");
    addHeader("Expect:");
    setOption(h, CURLOPT_HTTPHEADER, headers.get());

    if (method == "POST") {
        setOption(h, CURLOPT_POST, 1L);
        setOption(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
        setOption(h, CURLOPT_POSTFIELDS, body ? body->data() : "");
    } else {
        setOption(h, CURLOPT_HTTPGET, 1L);
    }

    exchange.started = std::chrono::steady_clock::now();
    exchange.lastData = exchange.started;
    const CURLcode result = curl_easy_perform(h);
    if (exchange.announcedTooLarge) {
        throw NativeError(messages::kAnnouncedTooLarge);
    }
    if (exchange.grewTooLarge) {
        throw NativeError(messages::kReplyTooLarge);
    }
    if (exchange.stalled) {
        throw TransportError(CURLE_OPERATION_TIMEDOUT, "Operation timed out: no data received for " +
                                                           std::to_string(m_options.stall.count()) + " milliseconds");
    }
    if (exchange.overran) {
        throw TransportError(CURLE_OPERATION_TIMEDOUT, "Operation timed out: the transfer took longer than " +
                                                           std::to_string(exchange.overran->count()) + " milliseconds");
    }
    check(result, errorText);

    long status = 0;
    check(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status));
    require(status >= 100 && status <= 999, messages::kInvalidReply);
    return FetchReply{std::move(exchange.body), static_cast<int>(status)};
}

} // namespace corvantile
