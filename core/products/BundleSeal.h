#pragma once

#include <filesystem>

#include "core/foundation/Records.h"

// The seal of an application bundle: Contents/Seal.json lists every other item
// of the bundle with its SHA-256 and permission bits (or its link target), so a
// missing, extra or changed file is found before the bundle is installed.
namespace corvantile::bundle {

// The seal record of the bundle as it is now (the seal file itself left out).
// Raises the platform's error for an unreadable item and NativeError
// "系统操作未完成，已有内容已保留" for an item that is neither file, folder nor link.
Record sealOf(const std::filesystem::path& bundle);

// Writes Contents/Seal.json for the bundle as it is now.
void seal(const std::filesystem::path& bundle);

// Compares the bundle with its seal; any difference, a missing or unreadable
// seal raises NativeError "系统操作未完成，已有内容已保留".
void verifySeal(const std::filesystem::path& bundle);

} // namespace corvantile::bundle
