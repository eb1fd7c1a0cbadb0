#include "core/foundation/Records.h"

#include <cmath>
#include <limits>

#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"

namespace corvantile {

namespace {

const Json* member(const Json& record, std::string_view key)
{
    if (!record.is_object()) {
        return nullptr;
    }
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

} // namespace

std::optional<std::int64_t> integralValue(const Json& value)
{
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // 2^63 itself is out of range; anything below it with no fraction fits.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            return static_cast<std::int64_t>(d);
        }
    }
    return std::nullopt;
}

std::string string(const Json& record, std::string_view key)
{
    const Json* value = member(record, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::int64_t integer(const Json& record, std::string_view key)
{
    const Json* value = member(record, key);
    if (!value) {
        return 0;
    }
    return integralValue(*value).value_or(0);
}

std::vector<std::string> strings(const Json& record, std::string_view key)
{
    const Json* value = member(record, key);
    if (!value || !value->is_array()) {
        return {};
    }
    std::vector<std::string> result;
    result.reserve(value->size());
    for (const auto& element : *value) {
        if (!element.is_string()) {
            return {};
        }
        result.push_back(element.get<std::string>());
    }
    return result;
}

namespace {

// Receipts carry whole files as Base64, and the library escapes a string one
// byte at a time; a string that needs no escaping is copied as it is. The
// bytes are exactly the library's pretty print: anything else is left to it.
bool plainASCII(const std::string& text)
{
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

void appendString(Bytes& out, const std::string& text)
{
    if (plainASCII(text)) {
        out.reserve(out.size() + text.size() + 2);
        out.push_back('"');
        out.append(text);
        out.push_back('"');
    } else {
        out.append(Json(text).dump(-1, ' ', false, Json::error_handler_t::strict));
    }
}

bool holdsBinary(const Json& value)
{
    if (value.is_binary()) {
        return true;
    }
    if (value.is_structured()) {
        for (const auto& element : value) {
            if (holdsBinary(element)) {
                return true;
            }
        }
    }
    return false;
}

void appendPretty(Bytes& out, const Json& value, std::size_t indent)
{
    if (value.is_object() && !value.empty()) {
        out.append("{\n");
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) {
                out.append(",\n");
            }
            first = false;
            out.append(indent + 2, ' ');
            appendString(out, it.key());
            out.append(": ");
            appendPretty(out, it.value(), indent + 2);
        }
        out.push_back('\n');
        out.append(indent, ' ');
        out.push_back('}');
    } else if (value.is_array() && !value.empty()) {
        out.append("[\n");
        bool first = true;
        for (const auto& element : value) {
            if (!first) {
                out.append(",\n");
            }
            first = false;
            out.append(indent + 2, ' ');
            appendPretty(out, element, indent + 2);
        }
        out.push_back('\n');
        out.append(indent, ' ');
        out.push_back(']');
    } else if (value.is_string()) {
        appendString(out, value.get_ref<const std::string&>());
    } else {
        out.append(value.dump(-1, ' ', false, Json::error_handler_t::strict));
    }
}

// Roughly the printed size, so a large record is built without regrowing.
std::size_t printedSize(const Json& value, std::size_t indent)
{
    if (value.is_string()) {
        return value.get_ref<const std::string&>().size() + 2;
    }
    if (!value.is_structured()) {
        return 24;
    }
    std::size_t size = 2 + indent;
    for (auto it = value.begin(); it != value.end(); ++it) {
        size += indent + 4 + printedSize(it.value(), indent + 2) + (value.is_object() ? it.key().size() + 4 : 0);
    }
    return size;
}

} // namespace

Bytes jsonData(const Json& value)
{
    if (holdsBinary(value)) {
        return value.dump(2, ' ', false, Json::error_handler_t::strict);
    }
    Bytes out;
    out.reserve(printedSize(value, 0));
    appendPretty(out, value, 0);
    return out;
}

Json parseJson(std::string_view bytes)
{
    if (auto nul = bytes.find('\0'); nul != std::string_view::npos) {
        throw Json::parse_error::create(101, nul + 1, "syntax error while parsing value - unexpected NUL byte", nullptr);
    }
    return Json::parse(bytes.begin(), bytes.end());
}

Json parseJsonOrDiscarded(std::string_view bytes) noexcept
{
    if (bytes.find('\0') != std::string_view::npos) {
        return Json(Json::value_t::discarded);
    }
    return Json::parse(bytes.begin(), bytes.end(), nullptr, false);
}

Record jsonRecord(std::string_view bytes)
{
    Json value = parseJson(bytes);
    if (!value.is_object()) {
        throw NativeError(messages::kRecordFormat);
    }
    return value;
}

} // namespace corvantile
