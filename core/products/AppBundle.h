#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/foundation/Records.h"

// The self-contained application folder `Corvantile.app`:
//   Contents/Info.json                 bundle identifier and version
//   Contents/MacOS/Corvantile          the desktop program
//   Contents/MacOS/CorvantileBridge    the command-line bridge
//   Contents/Resources/Payload/...     resources (key file, product list, ...)
//   Contents/Seal.json                 digest and mode of every other file
namespace corvantile::bundle {

inline constexpr const char* kIdentifier = "ai.corvantile.desktop";
inline constexpr const char* kIdentifierKey = "CFBundleIdentifier";
inline constexpr const char* kVersionKey = "CorvantileVersion";
inline constexpr const char* kName = "Corvantile.app";
inline constexpr const char* kInfoFile = "Contents/Info.json";
inline constexpr const char* kExecutable = "Contents/MacOS/Corvantile";
inline constexpr const char* kBridge = "Contents/MacOS/CorvantileBridge";
inline constexpr const char* kResources = "Contents/Resources";
inline constexpr const char* kKeyFile = "Payload/update-public-key.xml";
inline constexpr const char* kSealFile = "Contents/Seal.json";

// The information record of the bundle; nullopt when it is missing or not a
// JSON object.
std::optional<Record> information(const std::filesystem::path& bundle);

// The bundle identifier; "" when the information record or the key is missing.
std::string identifier(const std::filesystem::path& bundle);

// The "CorvantileVersion" entry when it is a string.
std::optional<std::string> version(const std::filesystem::path& bundle);

// The bundle that holds a program at Contents/MacOS/<name>.
std::filesystem::path containing(const std::filesystem::path& executable);

// The bundle of the running program (from /proc/self/exe); raises the
// platform's error when it cannot be read.
std::filesystem::path current();

} // namespace corvantile::bundle

namespace corvantile {

// Reads a whole regular file without following a link at its name; raises the
// platform's error, and std::system_error(EFBIG) above `limit` bytes.
std::string readFileBytes(const std::filesystem::path& file, std::uint64_t limit);

// The absolute, lexically normal form of a path without a trailing separator.
std::filesystem::path standardized(const std::filesystem::path& path);

// True when the standardised path already has every symbolic link resolved
// (and exists).
bool linkFree(const std::filesystem::path& path);

} // namespace corvantile
