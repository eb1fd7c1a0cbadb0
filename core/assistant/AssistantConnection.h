#pragma once

#include <filesystem>
#include <string>

#include "core/business/BusinessStore.h"
#include "core/foundation/LocalStore.h"

namespace corvantile {

// Connects the outside assistant WorkBuddy to one customer workspace: installs a
// content-addressed copy of the bridge program in the data folder, writes one
// server entry into `~/.workbuddy/mcp.json` (every other entry and member is
// kept, the previous file is backed up first, and a file that changed while we
// worked is never overwritten), and records what it wrote so that it can later
// recognise its own entry and tell whether the assistant really connected.
// Failures are raised (NativeError with the messages of AssistantMessages.h, or
// the file system's and the JSON parser's own errors). No lock is taken.
class AssistantConnection {
public:
    static constexpr const char* kKey = "corvantile-customer-inbox";
    static constexpr const char* kConfigFile = ".workbuddy/mcp.json";
    static constexpr const char* kRecordFile = "assistant-connection.json";

    // `data` is the application's data folder; `home` the user's home folder
    // (created if missing).
    AssistantConnection(LocalStore data, const std::filesystem::path& home);

    const LocalStore& data() const noexcept { return m_data; }
    const LocalStore& home() const noexcept { return m_home; }
    const std::string& key() const noexcept { return m_key; }

    // Points WorkBuddy at `workspace` through a copy of the program at `bridge`;
    // returns the connection id in force afterwards. An entry under the key that
    // this installation did not write is only replaced with `allowReplace`.
    // Calling it again for the same workspace and program writes nothing.
    std::string configure(const std::filesystem::path& workspace, const std::filesystem::path& bridge, bool allowReplace) const;

    // True when the assistant is connected to this workspace right now through
    // this installation's entry. Never raises, never writes.
    bool responded(const BusinessStore& workspace) const noexcept;

    // Removes this installation's entry from WorkBuddy's configuration (backed
    // up first; a file changed meanwhile is left alone); an entry that is not
    // ours, or none, is left as it is. Raises the errors of configure().
    void disconnect() const;

    // The content-addressed copy of the program at `bridge` in `data`
    // (`bridge/<sha256>/CorvantileBridge`, mode 0700); returns its absolute
    // path. Shared by every assistant's connection.
    static std::string installBridge(const LocalStore& data, const std::filesystem::path& bridge);
    // The presence check against one connection record (`ConnectionId`,
    // `Workspace`, `Executable`): true when a live bridge started from that
    // entry serves `workspace` right now. Never raises.
    static bool presenceAnswers(const Record& record, const BusinessStore& workspace) noexcept;

    // The texts the user pastes into a WorkBuddy task.
    static std::string handoff(const std::string& noteID, const std::string& workspace);
    static std::string decisionHandoff(const std::string& requestID, const std::string& workspace);

private:
    LocalStore m_data;
    LocalStore m_home;
    std::string m_key = kKey;
};

} // namespace corvantile
