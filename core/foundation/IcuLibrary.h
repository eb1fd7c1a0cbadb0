#pragma once

#include <string>
#include <string_view>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/udat.h>
#include <unicode/uregex.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

namespace corvantile {

// The ICU C functions the program calls, from the system's libicuuc and
// libicui18n, loaded on first use. Each assistant connection starts a new
// bridge process, and merely linking ICU doubles its start before the first
// reply, while most connections never need Unicode tables before it. Loading
// it on demand keeps it shared, so the system's fixes still apply.
//
// ICU's headers rename every C function with its version (u_charType becomes
// u_charType_72); the members are renamed alike, so `icu.u_charType(c)` reads
// as the plain function.
struct IcuLibrary {
    // libicuuc
    decltype(&::u_charType) u_charType;
    decltype(&::u_errorName) u_errorName;
    decltype(&::u_countChar32) u_countChar32;
    decltype(&::u_strFromUTF8WithSub) u_strFromUTF8WithSub;
    decltype(&::u_strToUTF8) u_strToUTF8;
    decltype(&::u_strToUTF8WithSub) u_strToUTF8WithSub;
    decltype(&::u_strToLower) u_strToLower;
    decltype(&::ubrk_open) ubrk_open;
    decltype(&::ubrk_next) ubrk_next;
    decltype(&::ubrk_close) ubrk_close;
    // libicui18n
    decltype(&::uregex_open) uregex_open;
    decltype(&::uregex_setText) uregex_setText;
    decltype(&::uregex_findNext) uregex_findNext;
    decltype(&::uregex_close) uregex_close;
    decltype(&::udat_open) udat_open;
    decltype(&::udat_setLenient) udat_setLenient;
    decltype(&::udat_parse) udat_parse;
    decltype(&::udat_format) udat_format;
    decltype(&::udat_close) udat_close;
};

// Loads the libraries once per process; raises std::runtime_error when one of
// them or of its functions is missing. Thread-safe.
const IcuLibrary& icuLibrary();

// UTF-16 of UTF-8 text, each invalid sequence replaced by U+FFFD.
std::u16string icuText(const IcuLibrary& icu, std::string_view text);

} // namespace corvantile
