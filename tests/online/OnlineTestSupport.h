/*
 * Helpers shared by the online tests. One turns a thrown NativeError into its message text so that
 * expectations can compare sentences. Another scans a directory tree for files whose bytes contain
 * a given string, and a third reads a path from an environment variable. An unset variable yields
 * an empty path, and filesHolding answers an empty path with an empty list.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/foundation/NativeError.h"

namespace corvantile::testing {

// The NativeError sentence the action raised, or a marker when it raised none.
inline std::string nativeMessage(const std::function<void()>& action)
{
    // Only NativeError is caught. Any other exception passes through to the test, so an
    // expectation built on it still fails loudly.
    try {
        action();
    } catch (const NativeError& error) {
        return error.message();
    }
    return "(no NativeError)";
}

// Every regular file under `root` whose bytes contain `needle`.
inline std::vector<std::string> filesHolding(const std::filesystem::path& root, const std::string& needle)
{
    std::vector<std::string> found;
    // The error_code overloads keep the walk from throwing; a failed step just skips that entry.
    std::error_code error;
    if (root.empty() || !std::filesystem::exists(root, error)) {
        return found;
    }
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error || !it->is_regular_file(error)) {
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.find(needle) != std::string::npos) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

inline std::filesystem::path environmentPath(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::filesystem::path(value) : std::filesystem::path();
}

} // namespace corvantile::testing
