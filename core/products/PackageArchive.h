#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvantile {

// Unpacks the bytes of a ZIP package into an existing, empty staging folder.
// Every entry is checked before it is written: a relative path without `..`
// that goes through no link unpacked before it, and a regular file, folder or
// symbolic link (no hard links, devices or other kinds). A link must lie inside
// a top-level folder (the bundle) and lead, followed through every link
// unpacked before or after it, to a place inside that folder without ever
// passing above it. Permission bits are kept without set-id or sticky bits. A
// refused or unreadable entry fails the whole unpacking with NativeError
// "系统操作未完成，已有内容已保留"; entries written before it stay in the
// staging folder. The bytes are taken as given, so what was verified is what is
// unpacked.
void extractPackage(std::string_view package, const std::filesystem::path& staging);

// Writes a reproducible ZIP archive of the folder's contents: entries in byte
// order of their paths, a fixed time stamp, owner 0, modes 0755 for folders and
// executables and 0644 for other files, links kept as links. `prefix` (empty or
// ending in '/') is put in front of every entry name. Raises on failure.
void writePackage(const std::filesystem::path& folder, const std::filesystem::path& zip, const std::string& prefix);

} // namespace corvantile
