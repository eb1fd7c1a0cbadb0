#include <string_view>

#include "core/foundation/Build.h"
#include "core/online/Transport.h"

// The service's address from the build setting. Kept out of the URL parser's
// file so that code which only needs the host name does not link libcurl.
namespace corvantile {

namespace {

constexpr std::string_view kHTTPS = "https://";

} // namespace

std::string serviceURL()
{
    return build::kServiceURL;
}

std::string serviceHost()
{
    std::string_view url = build::kServiceURL;
    if (url.substr(0, kHTTPS.size()) == kHTTPS) {
        url.remove_prefix(kHTTPS.size());
    }
    return std::string(url.substr(0, url.find_first_of("/?#")));
}

} // namespace corvantile
