/*
 * Reads and writes the JSON records the core keeps, with fast paths that hand over to the library
 * whenever the input leaves their narrow case. The accessors pull a string, an integer or a list
 * of strings from a record, and give an empty or zero value instead of raising. jsonData produces
 * the library's two-space indented form, building it directly unless a binary value is present.
 * parseJson and parseJsonOrDiscarded try PlainReader first and let the library read the whole text
 * when it gives up, so results and errors stay the library's. jsonRecord also requires an object.
 */
#include "core/foundation/Records.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"

namespace corvantile {

namespace {

// Null for a non-object record or a missing key, so every accessor treats both alike.
const Json* member(const Json& record, std::string_view key)
{
    if (!record.is_object()) {
        return nullptr;
    }
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

} // namespace

// Only exact 64-bit signed values pass. 3.0 gives 3, while 2.5, NaN, 1e19 and an unsigned value
// above INT64_MAX give nullopt, as does any non-number, which matches no branch.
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

// Empty when the member is missing or is not a string, so callers cannot tell either case from a
// stored empty string.
std::string string(const Json& record, std::string_view key)
{
    const Json* value = member(record, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// 0 whenever integralValue refuses, so a stored 0 looks the same as a missing or unusable member.
std::int64_t integer(const Json& record, std::string_view key)
{
    const Json* value = member(record, key);
    if (!value) {
        return 0;
    }
    return integralValue(*value).value_or(0);
}

// All or nothing: a non-array, or one non-string element anywhere, gives an empty list, e.g. ["a",
// 1] gives {}.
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
    // Checked a block at a time without an early exit inside, which the
    // compiler turns into vector instructions.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    constexpr std::size_t kBlock = 64;
    for (std::size_t start = 0; start < size; start += kBlock) {
        const std::size_t end = std::min(size, start + kBlock);
        bool special = false;
        for (std::size_t i = start; i < end; ++i) {
            const unsigned char c = bytes[i];
            // Control bytes, DEL, every byte from 0x80 up, quote and backslash each mark the block
            // as special.
            special |= (c < 0x20) | (c > 0x7e) | (c == '"') | (c == '\\');
        }
        if (special) {
            return false;
        }
    }
    return true;
}

// Such text is quoted as it stands. Anything else, UTF-8 included, goes to the library, whose
// strict handler raises on invalid UTF-8.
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

// Follows the library's indent-2 print: each member or element goes on its own line two spaces
// deeper, then the close comes back at the container's indent. For {"a":[1]}, the 1 sits four
// spaces in, the ] two and the } none.
void appendPretty(Bytes& out, const Json& value, std::size_t indent)
{
    // Empty containers fall to the last branch, where the library prints {} and [] just as its
    // indented print does.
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
    // A reserve hint only, so a low estimate just means the buffer grows later. E.g. [1, 2] at
    // indent 0 gives 2 + 2 × (0 + 4 + 24) = 58 for 12 printed bytes.
    std::size_t size = 2 + indent;
    for (auto it = value.begin(); it != value.end(); ++it) {
        size += indent + 4 + printedSize(it.value(), indent + 2) + (value.is_object() ? it.key().size() + 4 : 0);
    }
    return size;
}

} // namespace

// Any binary value sends the whole value to the library's indent-2 print, since appendPretty would
// print it in compact form. Otherwise one buffer sized by printedSize is filled.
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

namespace {

// The library reads a string one byte at a time, which makes a note that
// carries its receipt (whole files as Base64) cost milliseconds to read. This
// reader takes the records this program writes: plain strings, integers,
// objects and arrays. It gives up on anything else (a fraction or exponent, a
// \u escape, a repeated key, a byte order mark, any error), and the library
// then reads the whole text, so results and errors stay exactly the library's.
class PlainReader {
public:
    explicit PlainReader(std::string_view text) : m_at(text.data()), m_end(text.data() + text.size()) {}

    // True only when one value spans the whole text, whitespace aside. On false, out may be
    // partial, and both callers discard it.
    bool read(Json& out)
    {
        // A leading 0xEF, where a byte order mark would begin, is left to the library.
        if (m_end - m_at >= 3 && static_cast<unsigned char>(m_at[0]) == 0xEF) {
            return false;
        }
        skipSpace();
        if (!value(out, 0)) {
            return false;
        }
        skipSpace();
        return m_at == m_end;
    }

private:
    // Caps the mutual recursion of value, object and array; deeper nesting goes to the library.
    static constexpr int kDepth = 256;

    void skipSpace()
    {
        while (m_at < m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t')) {
            ++m_at;
        }
    }

    // What follows the word is not checked here: "truex" passes, then fails later at after() or at
    // the final end check.
    bool literal(std::string_view word)
    {
        if (static_cast<std::size_t>(m_end - m_at) < word.size() || std::string_view(m_at, word.size()) != word) {
            return false;
        }
        m_at += word.size();
        return true;
    }

    bool value(Json& out, int depth)
    {
        if (m_at == m_end || depth > kDepth) {
            return false;
        }
        switch (*m_at) {
        case '{':
            return object(out, depth);
        case '[':
            return array(out, depth);
        case '"': {
            std::string text;
            if (!string(text)) {
                return false;
            }
            out = std::move(text);
            return true;
        }
        case 't':
            out = true;
            return literal("true");
        case 'f':
            out = false;
            return literal("false");
        case 'n':
            out = nullptr;
            return literal("null");
        default:
            return number(out);
        }
    }

    bool object(Json& out, int depth)
    {
        ++m_at;
        out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        skipSpace();
        if (m_at < m_end && *m_at == '}') {
            ++m_at;
            return true;
        }
        while (true) {
            std::string key;
            // After a comma, a quoted key must follow, so {"a":1,} fails here.
            if (m_at == m_end || *m_at != '"' || !string(key)) {
                return false;
            }
            skipSpace();
            if (m_at == m_end || *m_at != ':') {
                return false;
            }
            ++m_at;
            skipSpace();
            // The value is parsed straight into its slot. A repeated key is not added and sends
            // the text to the library, whose rules then decide.
            auto [it, added] = members.emplace(std::move(key), Json());
            if (!added || !value(it->second, depth + 1)) {
                return false;
            }
            if (const Next next = after('}'); next != Next::more) {
                return next == Next::closed;
            }
        }
    }

    bool array(Json& out, int depth)
    {
        ++m_at;
        out = Json::array();
        auto& elements = out.get_ref<Json::array_t&>();
        skipSpace();
        if (m_at < m_end && *m_at == ']') {
            ++m_at;
            return true;
        }
        while (true) {
            // A trailing comma, as in [1,], fails because ']' is then tried as a number.
            if (!value(elements.emplace_back(), depth + 1)) {
                return false;
            }
            if (const Next next = after(']'); next != Next::more) {
                return next == Next::closed;
            }
        }
    }

    enum class Next { more, closed, malformed };

    // What follows a member or an element: a comma and more, or the close.
    Next after(char close)
    {
        skipSpace();
        if (m_at == m_end || (*m_at != ',' && *m_at != close)) {
            return Next::malformed;
        }
        const bool closed = *m_at++ == close;
        skipSpace();
        return closed ? Next::closed : Next::more;
    }

    // A sequence of UTF-8 as the library accepts it (no overlong forms, no
    // surrogates, nothing above U+10FFFF); advances past it.
    bool utf8()
    {
        // Entered only at a byte of 0x80 or above. Lead bytes 0x80 to 0xC1 and 0xF5 up leave size
        // 0 and fail.
        const auto* p = reinterpret_cast<const unsigned char*>(m_at);
        const auto left = m_end - m_at;
        // A byte past the end counts as out of range, so a sequence cut off by the end of the text
        // fails.
        const auto continuation = [&](int i, unsigned char low = 0x80, unsigned char high = 0xBF) {
            return i < left && p[i] >= low && p[i] <= high;
        };
        int size = 0;
        // E0 needs a second byte from A0, refusing overlong forms, and ED stops it at 9F, refusing
        // surrogates. F0 needs 90 and up and F4 at most 8F, keeping four-byte forms within U+10000
        // to U+10FFFF.
        if (p[0] >= 0xC2 && p[0] <= 0xDF) {
            size = continuation(1) ? 2 : 0;
        } else if (p[0] == 0xE0) {
            size = continuation(1, 0xA0) && continuation(2) ? 3 : 0;
        } else if ((p[0] >= 0xE1 && p[0] <= 0xEC) || p[0] == 0xEE || p[0] == 0xEF) {
            size = continuation(1) && continuation(2) ? 3 : 0;
        } else if (p[0] == 0xED) {
            size = continuation(1, 0x80, 0x9F) && continuation(2) ? 3 : 0;
        } else if (p[0] == 0xF0) {
            size = continuation(1, 0x90) && continuation(2) && continuation(3) ? 4 : 0;
        } else if (p[0] >= 0xF1 && p[0] <= 0xF3) {
            size = continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
        } else if (p[0] == 0xF4) {
            size = continuation(1, 0x80, 0x8F) && continuation(2) && continuation(3) ? 4 : 0;
        }
        m_at += size;
        return size > 0;
    }

    bool string(std::string& out)
    {
        ++m_at;
        while (true) {
            const char* run = m_at;
            while (m_at < m_end) {
                const auto c = static_cast<unsigned char>(*m_at);
                if (c == '"' || c == '\\' || c < 0x20) {
                    break;
                }
                if (c < 0x80) {
                    ++m_at;
                } else if (!utf8()) {
                    return false;
                }
            }
            out.append(run, m_at);
            if (m_at == m_end || static_cast<unsigned char>(*m_at) < 0x20) {
                return false;
            }
            if (*m_at == '"') {
                ++m_at;
                return true;
            }
            if (m_end - m_at < 2) {
                return false;
            }
            const char escaped = m_at[1];
            static constexpr std::string_view kFrom = "\"\\/bfnrt";
            static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
            // kFrom and kTo pair by position: 'n' sits at index 5 and gives kTo[5], a newline.
            const std::size_t at = kFrom.find(escaped);
            if (at == std::string_view::npos) {
                return false;
            }
            out.push_back(kTo[at]);
            m_at += 2;
        }
    }

    // Integers only, as the library types them: unsigned when not negative,
    // signed when negative, and short enough never to overflow.
    bool number(Json& out)
    {
        const bool negative = *m_at == '-';
        const char* digits = m_at + (negative ? 1 : 0);
        const char* end = digits;
        while (end < m_end && *end >= '0' && *end <= '9') {
            ++end;
        }
        const auto count = end - digits;
        // At most 18 digits keeps the magnitude below 10^18, under INT64_MAX, so neither the sum
        // nor the negation overflows. Longer numbers, a bare minus and leading zeros such as 01 go
        // to the library.
        if (count == 0 || count > 18 || (*digits == '0' && count > 1)) {
            return false;
        }
        if (end < m_end && (*end == '.' || *end == 'e' || *end == 'E')) {
            return false;
        }
        std::uint64_t magnitude = 0;
        for (const char* d = digits; d < end; ++d) {
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(*d - '0');
        }
        // Typed as the library types them: 5 becomes unsigned 5, -5 signed -5.
        if (negative) {
            out = -static_cast<std::int64_t>(magnitude);
        } else {
            out = magnitude;
        }
        m_at = end;
        return true;
    }

    const char* m_at;
    const char* m_end;
};

} // namespace

// A NUL anywhere raises the library's parse_error 101 at its 1-based position before either reader
// runs, e.g. byte 3 for a NUL at index 2. Otherwise, when the fast reader refuses, the library
// reads the text from the start and raises its own errors.
Json parseJson(std::string_view bytes)
{
    if (auto nul = bytes.find('\0'); nul != std::string_view::npos) {
        throw Json::parse_error::create(101, nul + 1, "syntax error while parsing value - unexpected NUL byte", nullptr);
    }
    Json value;
    if (PlainReader(bytes).read(value)) {
        return value;
    }
    return Json::parse(bytes.begin(), bytes.end());
}

// Does not raise on bad input: a NUL byte, or a text the library refuses, gives a discarded value,
// whose is_discarded() is true.
Json parseJsonOrDiscarded(std::string_view bytes) noexcept
{
    if (bytes.find('\0') != std::string_view::npos) {
        return Json(Json::value_t::discarded);
    }
    try {
        Json value;
        if (PlainReader(bytes).read(value)) {
            return value;
        }
    } catch (const std::exception&) {
        // Out of memory: the library's own reading below says the same.
    }
    return Json::parse(bytes.begin(), bytes.end(), nullptr, false);
}

// Library parse errors propagate unchanged. A well-formed non-object, such as [] or 5, raises the
// record-format NativeError.
Record jsonRecord(std::string_view bytes)
{
    Json value = parseJson(bytes);
    if (!value.is_object()) {
        throw NativeError(messages::kRecordFormat);
    }
    return value;
}

} // namespace corvantile
