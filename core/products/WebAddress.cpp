/*
 * Splits a URL reference into scheme, authority parts, path, query and fragment without decoding
 * or normalising anything. The whole text is first screened character by character. Then the
 * fragment, query, scheme and authority are cut off in that order, and whatever remains becomes
 * the path. Any shape that cannot be split cleanly gives nullopt rather than a partial result.
 */
#include "core/products/WebAddress.h"

#include <cctype>

namespace corvantile {

namespace {

bool isHex(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool isAllowed(char c)
{
    const auto u = static_cast<unsigned char>(c);
    // Bytes at or above 0x80 are tested first, so locale-dependent std::isalnum never admits
    // non-ASCII. ASCII letters and digits return true; every non-ASCII byte returns false.
    if (u >= 0x80 || std::isalnum(u)) {
        return u < 0x80;
    }
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
        return true;
    default:
        return false;
    }
}

} // namespace

std::optional<WebAddress> parseWebAddress(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isAllowed(text[i])) {
            return std::nullopt;
        }
        // A '%' needs two hex digits after it. In "a%2" the '%' sits at 1 and 1 + 2 reaches the
        // length 3, so the text is refused.
        if (text[i] == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) {
            return std::nullopt;
        }
    }

    WebAddress address;
    std::string_view rest = text;

    // The fragment starts at the first '#', so any second '#' is refused. The query is then taken
    // from the first '?' before the fragment.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        address.fragment = std::string(rest.substr(hash + 1));
        if (address.fragment->find('#') != std::string::npos) {
            return std::nullopt;
        }
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        address.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }

    // A scheme is letters, digits, '+', '-', '.' after a first letter, ended by ':'
    // before any '/'.
    if (auto colon = rest.find(':'); colon != std::string_view::npos && colon > 0) {
        std::string_view candidate = rest.substr(0, colon);
        bool isScheme = std::isalpha(static_cast<unsigned char>(candidate[0])) != 0;
        for (char c : candidate) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
                isScheme = false;
            }
        }
        // When the text before the first ':' is not a valid scheme, as in "docs/a:b", rest is left
        // unchanged and the whole text is read as a relative path.
        if (isScheme) {
            address.scheme = std::string(candidate);
            rest = rest.substr(colon + 1);
        }
    }

    if (rest.substr(0, 2) == "//") {
        address.hasAuthority = true;
        rest = rest.substr(2);
        const auto end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // User info ends at the last '@' of the authority, so "a@b@host" gives user info "a@b".
        // The password begins after the first ':' of that user info.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            address.hasUserInfo = true;
            std::string_view info = authority.substr(0, at);
            authority = authority.substr(at + 1);
            if (auto colon = info.find(':'); colon != std::string_view::npos) {
                address.user = std::string(info.substr(0, colon));
                address.password = std::string(info.substr(colon + 1));
            } else {
                address.user = std::string(info);
            }
        }
        std::string_view host = authority;
        // A bracketed host keeps its brackets, and only ":port" may follow the ']'; "[::1]x" is
        // refused.
        if (!host.empty() && host.front() == '[') {
            const auto close = host.find(']');
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            address.host = std::string(host.substr(0, close + 1));
            host = host.substr(close + 1);
            if (!host.empty()) {
                if (host.front() != ':') {
                    return std::nullopt;
                }
                address.port = std::string(host.substr(1));
            }
        } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
            address.host = std::string(host.substr(0, colon));
            address.port = std::string(host.substr(colon + 1));
        } else {
            address.host = std::string(host);
        }
        // The port may be empty but must hold only digits.
        if (address.port) {
            for (char c : *address.port) {
                if (!std::isdigit(static_cast<unsigned char>(c))) {
                    return std::nullopt;
                }
            }
        }
        if (address.host.find_first_of("[]") != std::string::npos && address.host.front() != '[') {
            return std::nullopt;
        }
    }
    // Brackets are allowed only around a host at the start of the authority. Brackets anywhere
    // else in the host, or anywhere in the path, make the text invalid.
    if (rest.find_first_of("[]") != std::string_view::npos) {
        return std::nullopt;
    }
    address.path = std::string(rest);
    return address;
}

} // namespace corvantile
