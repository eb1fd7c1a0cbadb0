/*
 * Parses URLs with libcurl's URL API and decides whether a URL points at the service's own HTTPS
 * host. parseURL() reports each component and tells absent parts from empty ones.
 * trustedServiceURL() combines a raw text check of the authority with the parsed result, so both
 * readings must agree.
 */
#include "core/online/ServiceURL.h"

#include <memory>

#include <curl/curl.h>

#include "core/foundation/Build.h"
#include "core/online/Transport.h"

namespace corvantile {

namespace {

constexpr std::string_view kHTTPS = "https://";

struct URLHandleFree {
    void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};

// A part libcurl lacks or fails to report becomes nullopt; a returned string is copied, then
// freed.
std::optional<std::string> part(CURLU* handle, CURLUPart which)
{
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || !value) {
        return std::nullopt;
    }
    std::string text(value);
    curl_free(value);
    return text;
}

} // namespace

std::optional<URLParts> parseURL(std::string_view url)
{
    // An embedded NUL would cut the text short at c_str(), so such input is rejected.
    if (url.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::unique_ptr<CURLU, URLHandleFree> handle(curl_url());
    if (!handle) {
        throw std::bad_alloc();
    }
    const std::string text(url);
    // CURLU_PATH_AS_IS keeps dot segments, so the reported path is the one in the text.
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
        return std::nullopt;
    }
    URLParts parts;
    parts.scheme = part(handle.get(), CURLUPART_SCHEME).value_or("");
    parts.host = part(handle.get(), CURLUPART_HOST).value_or("");
    parts.port = part(handle.get(), CURLUPART_PORT);
    parts.user = part(handle.get(), CURLUPART_USER);
    parts.password = part(handle.get(), CURLUPART_PASSWORD);
    parts.path = part(handle.get(), CURLUPART_PATH).value_or("");
    parts.query = part(handle.get(), CURLUPART_QUERY);
    parts.fragment = part(handle.get(), CURLUPART_FRAGMENT);
    // libcurl reports a bare "?" or "#" as absent; the text still carries it.
    const auto hash = text.find('#');
    const auto question = text.find('?');
    if (!parts.fragment && hash != std::string::npos) {
        parts.fragment = std::string();
    }
    if (!parts.query && question != std::string::npos && (hash == std::string::npos || question < hash)) {
        parts.query = std::string();
    }
    return parts;
}

bool trustedServiceURL(std::string_view url)
{
    for (unsigned char c : url) {
        // Spaces, control characters, non-ASCII bytes and backslashes are refused before any
        // parsing.
        if (c <= 0x20 || c >= 0x7f || c == '\\') {
            return false;
        }
    }
    if (url.substr(0, kHTTPS.size()) != kHTTPS) {
        return false;
    }
    const std::string host = serviceHost();
    // The authority, as every parser reads it, ends at the first '/', '?' or '#';
    // it must be the host itself, so no user, password or port can hide in it.
    std::string_view rest = url.substr(kHTTPS.size());
    if (rest.substr(0, rest.find_first_of("/?#")) != host) {
        return false;
    }
    const auto parts = parseURL(url);
    return parts && parts->scheme == "https" && parts->host == host && !parts->port && !parts->user &&
           !parts->password;
}

} // namespace corvantile
