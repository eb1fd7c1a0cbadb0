#include "core/foundation/IcuLibrary.h"

#include <unicode/uvernum.h>

#include <stdexcept>

#include "core/foundation/SharedLibrary.h"

// Two levels, so that the argument is macro-expanded before it is quoted: the
// names carry the version suffix of the ICU the headers describe.
#define CORVANTILE_ICU_QUOTE(name) #name
#define CORVANTILE_ICU_NAME(name) CORVANTILE_ICU_QUOTE(name)

namespace corvantile {

namespace {

constexpr const char* kCommon = "libicuuc.so." CORVANTILE_ICU_NAME(U_ICU_VERSION_MAJOR_NUM);
constexpr const char* kInternational = "libicui18n.so." CORVANTILE_ICU_NAME(U_ICU_VERSION_MAJOR_NUM);

IcuLibrary loadLibrary()
{
    // Bound lazily: ICU calls thousands of functions of its own and of the C++
    // runtime, and binding them all at once would cost the first request
    // needing ICU more than linking it did.
    const SharedLibrary common(kCommon, true);
    const SharedLibrary international(kInternational, true);
    IcuLibrary library {};
#define CORVANTILE_ICU_LOAD(from, function) from.load(library.function, CORVANTILE_ICU_NAME(function))
    CORVANTILE_ICU_LOAD(common, u_charType);
    CORVANTILE_ICU_LOAD(common, u_errorName);
    CORVANTILE_ICU_LOAD(common, u_countChar32);
    CORVANTILE_ICU_LOAD(common, u_strFromUTF8WithSub);
    CORVANTILE_ICU_LOAD(common, u_strToUTF8);
    CORVANTILE_ICU_LOAD(common, u_strToUTF8WithSub);
    CORVANTILE_ICU_LOAD(common, u_strToLower);
    CORVANTILE_ICU_LOAD(common, ubrk_open);
    CORVANTILE_ICU_LOAD(common, ubrk_next);
    CORVANTILE_ICU_LOAD(common, ubrk_close);
    CORVANTILE_ICU_LOAD(international, uregex_open);
    CORVANTILE_ICU_LOAD(international, uregex_setText);
    CORVANTILE_ICU_LOAD(international, uregex_findNext);
    CORVANTILE_ICU_LOAD(international, uregex_close);
    CORVANTILE_ICU_LOAD(international, udat_open);
    CORVANTILE_ICU_LOAD(international, udat_setLenient);
    CORVANTILE_ICU_LOAD(international, udat_parse);
    CORVANTILE_ICU_LOAD(international, udat_format);
    CORVANTILE_ICU_LOAD(international, udat_close);
#undef CORVANTILE_ICU_LOAD
    return library;
}

} // namespace

const IcuLibrary& icuLibrary()
{
    // A function-local static is initialised once, thread-safely; a failed
    // load raises and is tried again by the next caller.
    static const IcuLibrary library = loadLibrary();
    return library;
}

std::u16string icuText(const IcuLibrary& icu, std::string_view text)
{
    // UTF-8 never needs more UTF-16 units than it has bytes.
    std::u16string result(text.size(), u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    icu.u_strFromUTF8WithSub(reinterpret_cast<UChar*>(result.data()), static_cast<int32_t>(result.size()), &length,
        text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) {
        throw std::runtime_error(icu.u_errorName(status));
    }
    result.resize(static_cast<std::size_t>(length));
    return result;
}

} // namespace corvantile
