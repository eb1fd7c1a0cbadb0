// The command-line assistants, installed from the npm registry, configured
// through their own commands in a throw-away home and asked through their own
// listings what they hold.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/assistant/AssistantConnection.h"
#include "core/assistant/AssistantMessages.h"
#include "core/assistant/AssistantProfiles.h"
#include "core/assistant/ClientCommand.h"
#include "core/assistant/ClientConnection.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Records.h"
#include "core/foundation/Text.h"
#include "tests/support/TempDir.h"

namespace corvantile {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// What the user already had, in each client's own format, with one other
// server and one other setting that must survive.
struct ClientCase {
    const char* id;
    const char* settingsFile; // relative to the home (Codex: to CODEX_HOME)
    const char* settings;     // `{ws}` stands for the workspace (trusted there)
    const char* otherSetting; // text the file keeps
    bool healthCheck;         // the listing starts the server and says "Connected"
};

const ClientCase kCases[] = {
    {"claude", ".claude.json",
        R"({"numStartups": 7, "mcpServers": {"other-tool": {"type": "stdio", "command": "/bin/true", "args": []}},)"
        R"( "projects": {"{ws}": {"hasTrustDialogAccepted": true, "allowedTools": []}}})",
        "\"numStartups\": 7", true},
    {"gemini", ".gemini/settings.json",
        R"({"security": {"folderTrust": {"enabled": false}}, "ui": {"theme": "GitHub"},)"
        R"( "mcpServers": {"other-tool": {"command": "/bin/true"}}})",
        "GitHub", true},
    {"codex", "codex-home/config.toml", "model = \"o-test\"\n\n[mcp_servers.other-tool]\ncommand = \"/bin/true\"\n",
        "model = \"o-test\"", false},
};

class ClientConnectionTest : public ::testing::TestWithParam<ClientCase> {
protected:
    void SetUp() override
    {
        const char* bin = std::getenv("CORVANTILE_ASSISTANT_CLIENTS");
        ASSERT_TRUE(bin && *bin) << "the clients' set-up test installs them";
        const std::string path = std::string(bin) + ":" + std::getenv("PATH");
        program = findOnPath(GetParam().id, path).value_or("");
        ASSERT_FALSE(program.empty());
        environment = {{"PATH", path}, {"CODEX_HOME", (home / "codex-home").string()},
            // The listings must not wait on the clients' services.
            {"DISABLE_TELEMETRY", "1"}, {"DISABLE_AUTOUPDATER", "1"}, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
            {"GEMINI_TELEMETRY_ENABLED", "false"}, {"NO_BROWSER", "1"}};
        fs::create_directories(home / "codex-home");
        // Builds with debug information exceed the size a connection accepts
        // for the bridge; a release build's program is smaller.
        if (fs::file_size(bridge) > 20971519) {
            const fs::path stripped = dir / "CorvantileBridge";
            runClient("/usr/bin/objcopy", {"--strip-debug", bridge.string(), stripped.string()}, {}, std::chrono::seconds(120));
            bridge = stripped;
        }
        if (!fs::exists(bridge) || fs::file_size(bridge) > 20971519) {
            GTEST_SKIP() << "this build of the bridge is larger than a connection accepts";
        }
        fs::create_directories(workspace);
        std::string settings = GetParam().settings;
        if (auto at = settings.find("{ws}"); at != std::string::npos) {
            settings.replace(at, 4, workspace.string());
        }
        writeFile(home / GetParam().settingsFile, settings);
    }

    const AssistantProfile& profile() const { return *findProfile(GetParam().id); }
    ClientConnection connection(const char* data = "data") const
    {
        return ClientConnection(LocalStore(dir / data), home, profile(), program, environment);
    }
    // The client's own listing, run in the workspace.
    std::string listing() const
    {
        std::map<std::string, std::string> env = environment;
        env["HOME"] = home.string();
        return runClient(program, {"mcp", "list"}, env, std::chrono::seconds(90), workspace).output;
    }
    std::size_t backups(const char* data = "data") const
    {
        const fs::path folder = dir / data / "connection-backups";
        return fs::exists(folder) ? static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {})) : 0;
    }

    TempDir dir;
    fs::path home = dir / "home";
    fs::path workspace = dir / "客户 工作区";
    fs::path program;
    std::map<std::string, std::string> environment;
    fs::path bridge = std::getenv("CORVANTILE_BRIDGE");
};

// Connect, connect again, list, switch away: the whole life of one entry.
TEST_P(ClientConnectionTest, ConnectsThroughTheClientAndRemovesOnlyItsOwnEntry)
{
    const std::string id = connection().configure(workspace, bridge, false);
    ASSERT_TRUE(isRecordID(id));
    EXPECT_EQ(backups(), 1u) << "the user's file is backed up before the first change";

    const std::string shown = listing();
    EXPECT_NE(shown.find(AssistantConnection::kKey), std::string::npos) << shown;
    EXPECT_NE(shown.find("other-tool"), std::string::npos) << shown;
    if (GetParam().healthCheck) {
        const std::string line = shown.substr(shown.find(AssistantConnection::kKey));
        EXPECT_NE(line.substr(0, line.find('\n')).find("Connected"), std::string::npos) << shown;
        // The bridge it started was ours, with our connection id.
        const std::string presence = readFile(workspace / ".corvantile/customer-inbox/assistant-presence.json");
        EXPECT_NE(presence.find(id), std::string::npos) << presence;
    } else {
        EXPECT_NE(shown.find("enabled"), std::string::npos) << shown;
    }
    const fs::path file = connection().configFile();
    EXPECT_NE(readFile(file).find(GetParam().otherSetting), std::string::npos);
    EXPECT_EQ(connection().configuredWorkspace(), workspace.string());

    // A second connect for the same workspace asks the client nothing new.
    const std::string before = readFile(file);
    EXPECT_EQ(connection().configure(workspace, bridge, false), id);
    EXPECT_EQ(backups(), 1u);
    EXPECT_EQ(readFile(file), before);

    // Switching away removes our entry and nothing else.
    connection().disconnect();
    const std::string after = listing();
    EXPECT_EQ(after.find(AssistantConnection::kKey), std::string::npos) << after;
    EXPECT_NE(after.find("other-tool"), std::string::npos) << after;
    EXPECT_NE(readFile(file).find(GetParam().otherSetting), std::string::npos);
    EXPECT_EQ(backups(), 2u);
}

// An entry under our key written by another installation is kept until the
// user agrees, and disconnecting never removes it.
TEST_P(ClientConnectionTest, KeepsAForeignEntryUntilTheUserAgrees)
{
    const std::string theirs = connection("other-data").configure(workspace, bridge, false);
    const auto foreign = connection().current();
    ASSERT_TRUE(foreign);

    try {
        connection().configure(workspace, bridge, false);
        FAIL() << "a foreign entry was replaced without asking";
    } catch (const NativeError& error) {
        EXPECT_EQ(error.reason(), NativeError::Reason::needsConsent);
        EXPECT_STREQ(error.what(), messages::kForeignEntry);
    }
    EXPECT_EQ(connection().current(), foreign);
    connection().disconnect();
    EXPECT_EQ(connection().current(), foreign) << "disconnect removed an entry that is not ours";
    EXPECT_EQ(backups(), 0u);

    const std::string mine = connection().configure(workspace, bridge, true);
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(connection().current()->connectionId, mine);
    EXPECT_EQ(backups(), 1u);
}

// The run without a window gets exactly these arguments; each client accepts
// them (it gets as far as asking for an account, in its own words, without a
// usage error), and Claude Code reports that it offers no tool but this
// bridge's.
TEST_P(ClientConnectionTest, RunsWithoutAWindowRestrictedToTheBridge)
{
    const std::string id = connection().configure(workspace, bridge, false);
    const auto entry = connection().current();
    ASSERT_TRUE(entry);
    const BridgeEntry bridgeEntry{AssistantConnection::kKey, entry->command, entry->args, id};
    const fs::path policy = dir / "policy.toml";
    writeFile(policy, headlessPolicy(profile(), bridgeEntry.key));
    const std::vector<std::string> args = headlessArguments(profile(), bridgeEntry, "处理动态", policy);

    std::map<std::string, std::string> env = environment;
    env["HOME"] = home.string();
    const ClientAnswer answer = runClient(program, args, env, std::chrono::seconds(120), workspace);
    EXPECT_NE(answer.exitCode, 0);
    const char* notSignedIn = GetParam().id == std::string("claude") ? "Not logged in"
        : GetParam().id == std::string("gemini")                     ? "Please set an Auth method"
                                                                     : "Not logged in";
    EXPECT_NE(answer.output.find(notSignedIn), std::string::npos) << answer.output;
    EXPECT_EQ(runFailure(answer.output), RunFailure::notSignedIn) << answer.output;
    EXPECT_EQ(answer.output.find("Policy file error"), std::string::npos) << answer.output;

    if (GetParam().id == std::string("claude")) {
        // With a key the client starts its session and lists what it offers
        // before its first request, which goes to a closed loopback port.
        std::vector<std::string> listed = args;
        listed.insert(listed.end(), {"--output-format", "stream-json", "--verbose"});
        env["ANTHROPIC_API_KEY"] = "sk-test";
        env["ANTHROPIC_BASE_URL"] = "http://127.0.0.1:9";
        // The session line comes first; what follows is the client retrying the
        // closed port, which the time limit cuts short.
        const std::string output = runClient(program, listed, env, std::chrono::seconds(20), workspace).output;
        const Json init = Json::parse(output.substr(0, output.find('\n')));
        ASSERT_EQ(string(init, "subtype"), "init") << output;
        ASSERT_FALSE(init["tools"].empty()) << output;
        for (const Json& tool : init["tools"]) {
            EXPECT_TRUE(tool.get<std::string>().starts_with("mcp__corvantile-customer-inbox__")) << tool;
        }
        ASSERT_EQ(init["mcp_servers"].size(), 1u) << output;
        EXPECT_EQ(init["mcp_servers"][0]["name"], AssistantConnection::kKey);
        EXPECT_EQ(init["mcp_servers"][0]["status"], "connected") << output;
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, ClientConnectionTest, ::testing::ValuesIn(kCases),
    [](const auto& info) { return std::string(info.param.id); });

} // namespace
} // namespace corvantile
