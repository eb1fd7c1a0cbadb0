#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvantile {

// How an assistant learns about the bridge.
enum class ConnectionKind {
    workBuddyFile, // we write `~/.workbuddy/mcp.json` ourselves (AssistantConnection)
    clientCommand, // the client's own `mcp add` / `mcp remove` commands (ClientConnection)
    copyOnly,      // the user pastes the entry into any other MCP assistant
};

// One assistant the program knows: how to find it, where its entry and skill
// go, and how it is started for a hand-off. Plain data; the table below is the
// only source of it.
struct AssistantProfile {
    std::string_view id;           // stored in the preferences ("workbuddy", "claude", …)
    std::string_view name;         // shown to the user
    std::string_view program;      // looked up on PATH; empty for WorkBuddy and the copy
    std::string_view configFolder; // below the home folder; its presence counts as installed
    std::string_view installLine;  // one line on how to install it
    std::string_view skillTarget;  // the skill folder below the home folder; empty: no skill
    std::string_view skillBackups; // where replaced skills and staging folders go
    std::string_view skillRecord;  // the install record in the data folder
    ConnectionKind kind;
    bool headless; // can run without a window, restricted to this bridge's tools
};

// WorkBuddy, Claude Code, Gemini CLI, Codex CLI and "其他 MCP 助手", in the
// order the setup lists them.
const std::vector<AssistantProfile>& assistantProfiles();
// The profile with this id, or nullptr.
const AssistantProfile* findProfile(std::string_view id);

// The server entry every profile gets: the bridge copy, its arguments for one
// workspace, and the connection id in its environment.
struct BridgeEntry {
    std::string key;     // "corvantile-customer-inbox"
    std::string command; // absolute path of the bridge copy
    std::vector<std::string> args;
    std::string connectionId;
};

// The client's own arguments (without the program) that add or remove the
// entry in the user's scope, and show it (as JSON where the client offers it).
std::vector<std::string> addArguments(const AssistantProfile& profile, const BridgeEntry& entry);
std::vector<std::string> removeArguments(const AssistantProfile& profile, std::string_view key);

// The arguments that start the assistant in a terminal with `text` as its
// first message: the user watches it and answers its questions.
std::vector<std::string> interactiveArguments(const AssistantProfile& profile, const std::string& text);

// The arguments of a run without a window, restricted to the tools of this one
// bridge: no shell, no file tools, no other servers. `policyFile` is a file the
// caller has written with headlessPolicy() for clients that take their
// restriction from a file (empty otherwise).
std::vector<std::string> headlessArguments(const AssistantProfile& profile, const BridgeEntry& entry,
    const std::string& text, const std::filesystem::path& policyFile);
// The content of that file, or empty when the client needs none.
std::string headlessPolicy(const AssistantProfile& profile, std::string_view key);

// Why a run without a window ended without a result, read from the client's
// own output (the only account of it there is).
enum class RunFailure { notSignedIn, outOfQuota, noNetwork, other };
RunFailure runFailure(std::string_view output);

} // namespace corvantile
