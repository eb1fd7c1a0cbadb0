#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvantile {

// What one run of an assistant's own command said.
struct ClientAnswer {
    int exitCode = -1;  // -1 when it was ended by a signal or the time limit
    std::string output; // standard output and error together, at most 256 KiB
};

// Runs `program` with `arguments` (directly, no shell), with `environment`
// added to this process's environment, standard input from the null device,
// and waits at most `limit`; a program still running then is killed. Raises
// the platform's error when the program cannot be started. `folder`, when
// given, is its working folder. Any thread.
ClientAnswer runClient(const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::map<std::string, std::string>& environment, std::chrono::seconds limit,
    const std::filesystem::path& folder = {});

// The first executable `name` in the folders of `searchPath` (a PATH value);
// nullopt when there is none.
std::optional<std::filesystem::path> findOnPath(const std::string& name, const std::string& searchPath);

} // namespace corvantile
