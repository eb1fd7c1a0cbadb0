#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvantile {

// The parts of a URL reference (absolute or relative) as written. Only the
// characters a URL may hold are accepted: unreserved and reserved ASCII and
// well-formed percent escapes. Nothing is decoded or normalised.
struct WebAddress {
    std::string scheme; // "" for a relative reference
    bool hasAuthority = false;
    std::string user; // "" when absent
    std::string password; // "" when absent
    bool hasUserInfo = false;
    std::string host;
    std::optional<std::string> port; // present when a ':' follows the host, even if empty
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// nullopt when the text is empty or not a URL reference.
std::optional<WebAddress> parseWebAddress(std::string_view text);

} // namespace corvantile
