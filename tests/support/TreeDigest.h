#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "core/foundation/Digest.h"
#include "tests/support/TempDir.h"

namespace corvantile::testing {

// Every item below `root` (links not followed) with a digest of its content, or
// its kind for folders and links: two equal maps mean an unchanged tree.
inline std::map<std::string, std::string> treeDigest(const std::filesystem::path& root)
{
    std::map<std::string, std::string> result;
    if (!std::filesystem::exists(std::filesystem::symlink_status(root))) {
        return result;
    }
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator(); ++it) {
        auto relative = std::filesystem::relative(it->path(), root).string();
        auto status = it->symlink_status();
        if (std::filesystem::is_symlink(status)) {
            result[relative] = "link:" + std::filesystem::read_symlink(it->path()).string();
        } else if (std::filesystem::is_directory(status)) {
            result[relative] = "dir";
        } else if (std::filesystem::is_regular_file(status)) {
            result[relative] = sha256(readFile(it->path()));
        } else {
            result[relative] = "other";
        }
    }
    return result;
}

} // namespace corvantile::testing
