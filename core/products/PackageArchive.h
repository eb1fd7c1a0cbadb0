#pragma once

#include <filesystem>
#include <string>

namespace corvantile {

// Unpacks a ZIP package into an existing, empty staging folder. Every entry is
// checked before it is written: a relative path without `..`, a regular file,
// folder or symbolic link (no hard links, devices or other kinds), and a link
// target that stays inside the staging folder. Permission bits are kept without
// set-id or sticky bits. A refused or unreadable entry fails the whole unpacking
// with NativeError "系统操作未完成，已有内容已保留"; entries written before it
// stay in the staging folder.
void extractPackage(const std::filesystem::path& package, const std::filesystem::path& staging);

// Writes a reproducible ZIP archive of the folder's contents: entries in byte
// order of their paths, a fixed time stamp, owner 0, modes 0755 for folders and
// executables and 0644 for other files, links kept as links. `prefix` (empty or
// ending in '/') is put in front of every entry name. Raises on failure.
void writePackage(const std::filesystem::path& folder, const std::filesystem::path& zip, const std::string& prefix);

} // namespace corvantile
