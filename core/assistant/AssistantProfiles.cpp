#include "core/assistant/AssistantProfiles.h"

#include "core/foundation/Records.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

// The table. Configuration and skill places as each client documents them
// (the versions checked are in the README).
const std::vector<AssistantProfile> kProfiles{
    {"workbuddy", "WorkBuddy", "", ".workbuddy", "从 WorkBuddy 官网下载安装", ".workbuddy/skills/corvantile-trade-workbench",
        ".workbuddy/corvantile-backups", "compatibility-skill.json", ConnectionKind::workBuddyFile, false},
    {"claude", "Claude Code", "claude", ".claude", "npm install -g @anthropic-ai/claude-code",
        ".claude/skills/corvantile-trade-workbench", ".claude/corvantile-backups", "compatibility-skill-claude.json",
        ConnectionKind::clientCommand, true},
    {"gemini", "Gemini CLI", "gemini", ".gemini", "npm install -g @google/gemini-cli",
        ".gemini/skills/corvantile-trade-workbench", ".gemini/corvantile-backups", "compatibility-skill-gemini.json",
        ConnectionKind::clientCommand, true},
    // Codex reads the user's skills from ~/.agents/skills, shared with other
    // assistants of the same skill standard.
    {"codex", "Codex CLI", "codex", ".codex", "npm install -g @openai/codex", ".agents/skills/corvantile-trade-workbench",
        ".agents/corvantile-backups", "compatibility-skill-codex.json", ConnectionKind::clientCommand, true},
    {"other", "其他 MCP 助手", "", "", "", "", "", "", ConnectionKind::copyOnly, false},
};

std::string tomlString(const std::string& text)
{
    // A JSON string is a valid TOML basic string (same escapes, UTF-8 kept).
    return Json(text).dump();
}

std::string tomlArray(const std::vector<std::string>& items)
{
    return Json(items).dump();
}

std::vector<std::string> claudeHeadless(const BridgeEntry& entry, const std::string& text)
{
    const Json servers{{"mcpServers",
        {{entry.key,
            {{"type", "stdio"}, {"command", entry.command}, {"args", entry.args},
                {"env", {{"CORVANTILE_CONNECTION_ID", entry.connectionId}}}}}}}};
    // --tools "" removes every built-in tool (shell, file reading and
    // writing, web); --strict-mcp-config ignores every other server; dontAsk
    // refuses whatever is not allowed instead of asking a user who is not there.
    return {"-p", text, "--tools", "", "--strict-mcp-config", "--mcp-config", servers.dump(), "--allowedTools",
        "mcp__" + entry.key, "--permission-mode", "dontAsk"};
}

std::vector<std::string> geminiHeadless(const BridgeEntry& entry, const std::string& text, const std::filesystem::path& policy)
{
    // The admin-tier policy outranks the user's own rules: every tool is
    // denied (and so hidden from the model) but this server's.
    return {"-p", text, "--allowed-mcp-server-names", entry.key, "--admin-policy", policy.string(), "--approval-mode",
        "default", "--skip-trust"};
}

std::vector<std::string> codexHeadless(const BridgeEntry& entry, const std::string& text)
{
    const std::string server = "mcp_servers." + entry.key;
    // Without the user's configuration no other server is known; the shell
    // and browser tools are switched off, and whatever remains runs in the
    // read-only sandbox without asking.
    return {"exec", "--skip-git-repo-check", "--ignore-user-config", "--ignore-rules", "--ephemeral", "--sandbox",
        "read-only", "-c", "approval_policy=\"never\"", "-c", "web_search=\"disabled\"", "--disable", "shell_tool",
        "--disable", "unified_exec", "--disable", "apps", "--disable", "browser_use", "--disable", "computer_use",
        "--disable", "in_app_browser", "--disable", "view_image", "-c", server + ".command=" + tomlString(entry.command),
        "-c", server + ".args=" + tomlArray(entry.args), "-c",
        server + ".env={CORVANTILE_CONNECTION_ID=" + tomlString(entry.connectionId) + "}", text};
}

} // namespace

const std::vector<AssistantProfile>& assistantProfiles()
{
    return kProfiles;
}

const AssistantProfile* findProfile(std::string_view id)
{
    for (const AssistantProfile& profile : kProfiles) {
        if (profile.id == id) {
            return &profile;
        }
    }
    return nullptr;
}

std::vector<std::string> addArguments(const AssistantProfile& profile, const BridgeEntry& entry)
{
    const std::string env = "CORVANTILE_CONNECTION_ID=" + entry.connectionId;
    if (profile.id == "claude") {
        const Json json{{"type", "stdio"}, {"command", entry.command}, {"args", entry.args},
            {"env", {{"CORVANTILE_CONNECTION_ID", entry.connectionId}}}};
        return {"mcp", "add-json", entry.key, json.dump(), "-s", "user"};
    }
    std::vector<std::string> args;
    if (profile.id == "gemini") {
        args = {"mcp", "add", "-s", "user", "-e", env, entry.key, entry.command};
    } else {
        args = {"mcp", "add", entry.key, "--env", env, "--", entry.command};
    }
    args.insert(args.end(), entry.args.begin(), entry.args.end());
    return args;
}

std::vector<std::string> removeArguments(const AssistantProfile& profile, std::string_view key)
{
    if (profile.id == "codex") {
        return {"mcp", "remove", std::string(key)};
    }
    return {"mcp", "remove", "-s", "user", std::string(key)};
}

std::vector<std::string> interactiveArguments(const AssistantProfile& profile, const std::string& text)
{
    if (profile.id == "gemini") {
        return {"-i", text};
    }
    return {text};
}

std::vector<std::string> headlessArguments(const AssistantProfile& profile, const BridgeEntry& entry,
    const std::string& text, const std::filesystem::path& policyFile)
{
    if (profile.id == "claude") {
        return claudeHeadless(entry, text);
    }
    if (profile.id == "gemini") {
        return geminiHeadless(entry, text, policyFile);
    }
    return codexHeadless(entry, text);
}

std::string headlessPolicy(const AssistantProfile& profile, std::string_view key)
{
    if (profile.id != "gemini") {
        return {};
    }
    return "[[rule]]\ntoolName = \"*\"\ndecision = \"deny\"\npriority = 900\n\n"
           "[[rule]]\ntoolName = \"*\"\nmcpName = "
        + Json(std::string(key)).dump() + "\ndecision = \"allow\"\npriority = 950\n";
}

RunFailure runFailure(std::string_view output)
{
    const std::string text = lowercased(std::string(output));
    auto says = [&](std::initializer_list<std::string_view> words) {
        for (std::string_view word : words) {
            if (text.find(word) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    if (says({"not logged in", "please run /login", "invalid api key", "api key", "auth method", "login", "log in",
            "unauthorized", "401", "authenticate", "credentials"})) {
        return RunFailure::notSignedIn;
    }
    if (says({"quota", "rate limit", "429", "credit balance", "usage limit", "resource_exhausted"})) {
        return RunFailure::outOfQuota;
    }
    if (says({"enotfound", "econnrefused", "etimedout", "eai_again", "getaddrinfo", "fetch failed", "network",
            "stream disconnected", "error sending request", "connection refused"})) {
        return RunFailure::noNetwork;
    }
    return RunFailure::other;
}

} // namespace corvantile
