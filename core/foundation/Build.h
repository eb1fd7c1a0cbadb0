#pragma once

#include <cstdint>

// Constants fixed when the program is built.
namespace corvantile::build {

// Test builds also link a second desktop program that is one release newer
// (app/TestPrograms.cmake): only the unit that reports the program's version
// and sequence is compiled again with these two set.
#ifdef CORVANTILE_BUILD_VERSION
inline constexpr const char* kMacVersion = CORVANTILE_BUILD_VERSION;
inline constexpr std::int64_t kReleaseSequence = CORVANTILE_BUILD_SEQUENCE;
#else
inline constexpr const char* kMacVersion = "0.2.0-preview.2";
inline constexpr std::int64_t kReleaseSequence = 2;
#endif
inline constexpr const char* kNativeVersion = kMacVersion;
inline constexpr const char* kArchitecture = "x64";
inline constexpr const char* kUserAgent = "Corvantile/0.2.0-preview.2 (Mac)";

#ifdef CORVANTILE_SERVICE_URL
inline constexpr const char* kServiceURL = CORVANTILE_SERVICE_URL;
#else
inline constexpr const char* kServiceURL = "https://www.corvantile.ai";
#endif

} // namespace corvantile::build
