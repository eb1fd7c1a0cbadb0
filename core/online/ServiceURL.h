#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvantile {

// The parts of an absolute URL as libcurl's URL parser sees them. Optional parts
// that the text does not carry are nullopt (an empty query "?" is present and
// empty). The path is kept as written (no dot-segment removal).
struct URLParts {
    std::string scheme;
    std::string host;
    std::optional<std::string> port;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// nullopt when the text is not an absolute URL libcurl accepts.
std::optional<URLParts> parseURL(std::string_view url);

// True when the URL is https (written in lower case) to exactly the service host,
// with no user name, password or explicit port, and no byte that a parser could
// read differently (controls, spaces, backslashes, non-ASCII).
bool trustedServiceURL(std::string_view url);

} // namespace corvantile
