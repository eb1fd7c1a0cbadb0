#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/assistant/AssistantProfiles.h"
#include "core/business/BusinessStore.h"
#include "core/foundation/LocalStore.h"

namespace corvantile {

// Connects a command-line assistant (Claude Code, Gemini CLI, Codex CLI) to one
// workspace through the assistant's own `mcp add` and `mcp remove` commands:
// its configuration files are its own, and some it rewrites all the time. The
// entry is the one WorkBuddy gets (the bridge copy, the workspace, the
// connection id in its environment). Before every change the client's file is
// backed up into `connection-backups/`; an entry under our key that this
// installation did not write is replaced only with permission; the record in
// `assistant-connections/<id>.json` of the data folder says what we wrote.
// Raises NativeError (the client's refusal carries its own words), or the
// platform's error when the program cannot be started. Blocks while the
// client runs: call it off the UI thread when that matters.
class ClientConnection {
public:
    // `program` is the client's executable; `environment` is added to this
    // process's for every client run (HOME is set to `home`).
    ClientConnection(LocalStore data, std::filesystem::path home, const AssistantProfile& profile,
        std::filesystem::path program, std::map<std::string, std::string> environment = {});

    // What the client holds under our key now, as command, arguments and
    // connection id; nullopt when it holds nothing there.
    struct Entry {
        std::string command;
        std::vector<std::string> args;
        std::string connectionId;
        bool operator==(const Entry&) const = default;
    };
    std::optional<Entry> current() const;

    // Points the assistant at `workspace` through a copy of the program at
    // `bridge`; returns the connection id in force. Calling it again for the
    // same workspace and program writes nothing.
    std::string configure(const std::filesystem::path& workspace, const std::filesystem::path& bridge, bool allowReplace) const;
    // Removes our entry (only ours) from the assistant.
    void disconnect() const;
    // The workspace our entry in the assistant serves, when the entry is ours.
    std::optional<std::string> configuredWorkspace() const;
    // True when a bridge started from our entry serves `workspace` now.
    bool responded(const BusinessStore& workspace) const noexcept;

    // The record's location in the data folder.
    std::string recordFile() const;
    // The client's own configuration file (what is backed up).
    std::filesystem::path configFile() const;

private:
    std::optional<Record> record() const;
    bool ours(const Entry& entry, const std::optional<Record>& record) const;
    std::string run(const std::vector<std::string>& arguments) const;
    void backup() const;

    LocalStore m_data;
    std::filesystem::path m_home;
    const AssistantProfile& m_profile;
    std::filesystem::path m_program;
    std::map<std::string, std::string> m_environment;
};

} // namespace corvantile
