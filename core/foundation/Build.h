#pragma once

#include <cstdint>

// Constants fixed when the program is built.
namespace corvantile::build {

inline constexpr const char* kMacVersion = "0.2.0-preview.2";
inline constexpr const char* kNativeVersion = kMacVersion;
inline constexpr std::int64_t kReleaseSequence = 2;
inline constexpr const char* kArchitecture = "x64";
inline constexpr const char* kUserAgent = "Corvantile/0.2.0-preview.2 (Mac)";

#ifdef CORVANTILE_SERVICE_URL
inline constexpr const char* kServiceURL = CORVANTILE_SERVICE_URL;
#else
inline constexpr const char* kServiceURL = "https://www.corvantile.ai";
#endif

} // namespace corvantile::build
