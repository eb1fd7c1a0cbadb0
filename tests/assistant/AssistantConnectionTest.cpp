/*
 * These tests drive AssistantConnection::configure inside a temporary directory that holds two
 * workspaces, a data store, a home and a bridge program. They check the MCP configuration file it
 * edits, the content-addressed copy of the bridge, the backups and the connection record it
 * leaves. Every refusal must leave the home tree unchanged, which the tests prove by comparing
 * tree digests taken before and after. Fault hooks let one test edit the configuration in the
 * middle of a run and let another count presence writes while an MCPServer answers requests.
 * responded() is checked against a presence file whose fields are changed one at a time.
 */
#include <sys/stat.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "core/assistant/AssistantConnection.h"
#include "core/assistant/AssistantMessages.h"
#include "core/assistant/MCPServer.h"
#include "core/foundation/Digest.h"
#include "core/foundation/FaultPoint.h"
#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"
#include "tests/assistant/WorkspaceFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TreeDigest.h"

namespace corvantile {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::treeDigest;
using testing::writeFile;

// Returns the exception's message, or an empty string when body returns normally, so tests can
// compare refusals by their exact text. Exceptions not derived from std::exception pass through.
std::string failure(const std::function<void()>& body)
{
    try {
        body();
        return "";
    } catch (const std::exception& error) {
        return error.what();
    }
}

class AssistantConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir / "ws1");
        std::filesystem::create_directories(dir / "ws2");
        // 4096 bytes is above the 1024 that the refusal test shows are rejected, so each test
        // starts with a bridge that configure accepts.
        writeFile(bridge, std::string(4096, 'b'));
    }

    // A new object is built on every call, so anything one call passes to the next must come from
    // files under data and home.
    AssistantConnection connection() const { return AssistantConnection(LocalStore(dir / "data"), dir / "home"); }
    std::filesystem::path config() const { return dir / "home/.workbuddy/mcp.json"; }
    Json configJson() const { return Json::parse(readFile(config())); }
    std::string configure(const char* workspace, bool allowReplace = false) const
    {
        return connection().configure(dir / workspace, bridge, allowReplace);
    }
    std::size_t backups() const
    {
        const auto folder = dir / "data/connection-backups";
        // Returns 0 when the backup folder was never created, as happens when configure found no
        // file to back up.
        return std::filesystem::exists(folder) ? static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {})) : 0;
    }

    TempDir dir;
    // This member must stay declared after dir, because its initializer reads dir.
    std::filesystem::path bridge = dir / "app/CorvantileBridge";
};

TEST_F(AssistantConnectionTest, FirstConfigurationWritesEntryCopyAndRecord)
{
    const std::string id = configure("ws1");
    EXPECT_TRUE(isRecordID(id));

    // The copy's folder is named by the SHA-256 of the bridge bytes, so different bridge contents
    // get a different path.
    const std::string copy = (dir / "data/bridge" / sha256(readFile(bridge)) / "CorvantileBridge").string();
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // The 07777 mask also keeps the setuid, setgid and sticky bits, so the check pins the mode to
    // exactly owner read, write and execute.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(readFile(copy), readFile(bridge));

    Json mcp = configJson();
    ASSERT_EQ(mcp.size(), 1u);
    ASSERT_EQ(mcp["mcpServers"].size(), 1u);
    const Json entry = mcp["mcpServers"]["corvantile-customer-inbox"];
    EXPECT_EQ(entry, (Json{{"type", "stdio"}, {"command", copy}, {"args", {"--customer-inbox-mcp", "--workspace", (dir / "ws1").string()}},
                         {"timeout", 60000}, {"env", {{"CORVANTILE_CONNECTION_ID", id}}}}));
    // Comparing the raw text fixes the exact serialization as jsonData produces it, not just an
    // equivalent JSON value.
    EXPECT_EQ(readFile(config()), jsonData(mcp));
    EXPECT_EQ(backups(), 0u);

    Json record = Json::parse(readFile(dir / "data/assistant-connection.json"));
    EXPECT_EQ(record["Schema"], 1);
    EXPECT_EQ(record["ConnectionId"], id);
    EXPECT_EQ(record["Workspace"], (dir / "ws1").string());
    EXPECT_EQ(record["Executable"], copy);
    EXPECT_EQ(record["ConfigPath"], config().string());
    // The stored entry hash lets a later run tell its own entry from one that was edited
    // afterwards, as the foreign-entry test shows.
    EXPECT_EQ(record["EntryHash"], sha256(jsonData(entry)));
    // Six keys are checked above; the size check makes sure exactly one more key is present and no
    // others.
    EXPECT_EQ(record.size(), 7u);
}

TEST_F(AssistantConnectionTest, ReconfigurationKeepsEverythingElse)
{
    const Json others{{"theme", "dark"}, {"mcpServers", {{"files", {{"command", "/usr/bin/files"}, {"args", {"-r"}}}}}}};
    writeFile(config(), others.dump(4));
    const std::string original = readFile(config());

    const std::string first = configure("ws1");
    EXPECT_EQ(backups(), 1u);
    // The only backup holds the file's bytes from before the first change.
    EXPECT_EQ(readFile(*std::filesystem::directory_iterator(dir / "data/connection-backups")), original);
    Json mcp = configJson();
    EXPECT_EQ(mcp["theme"], "dark");
    EXPECT_EQ(mcp["mcpServers"]["files"], others["mcpServers"]["files"]);

    // The same workspace and program again: same id, nothing written at all.
    const auto home = treeDigest(dir / "home");
    const auto data = treeDigest(dir / "data");
    EXPECT_EQ(configure("ws1"), first);
    EXPECT_EQ(treeDigest(dir / "home"), home);
    EXPECT_EQ(treeDigest(dir / "data"), data);

    // WorkBuddy reformatting the file does not make the entry foreign.
    writeFile(config(), configJson().dump());
    // The compact dump changes the bytes but not the parsed entry, and the id stays the same, so
    // ownership is judged on the entry's value.
    EXPECT_EQ(configure("ws1"), first);

    // Another workspace replaces our own entry with a new id and a new backup.
    const std::string second = configure("ws2");
    EXPECT_NE(second, first);
    // Replacing an existing file backs it up again, so every change adds one backup.
    EXPECT_EQ(backups(), 2u);
    mcp = configJson();
    EXPECT_EQ(mcp["mcpServers"]["corvantile-customer-inbox"]["args"][2], (dir / "ws2").string());
    EXPECT_EQ(mcp["mcpServers"]["files"], others["mcpServers"]["files"]);
    EXPECT_EQ(mcp["theme"], "dark");
}

TEST_F(AssistantConnectionTest, ForeignEntryNeedsPermission)
{
    const Json foreign{{"mcpServers", {{"corvantile-customer-inbox", {{"command", "/opt/other"}}}, {"x", {{"command", "/bin/x"}}}}}, {"keep", 1}};
    writeFile(config(), foreign.dump());
    const auto home = treeDigest(dir / "home");
    EXPECT_EQ(failure([&] { configure("ws1"); }), messages::kForeignEntry);
    // The refusal leaves the home untouched, and no backup is created either.
    EXPECT_EQ(treeDigest(dir / "home"), home);

    // With allowReplace the foreign entry is overwritten, while the sibling server and the
    // top-level key survive.
    const std::string id = configure("ws1", true);
    Json mcp = configJson();
    EXPECT_EQ(mcp["mcpServers"]["corvantile-customer-inbox"]["env"]["CORVANTILE_CONNECTION_ID"], id);
    EXPECT_EQ(mcp["mcpServers"]["x"], foreign["mcpServers"]["x"]);
    EXPECT_EQ(mcp["keep"], 1);

    // An entry changed by someone else after we wrote it is foreign again.
    mcp["mcpServers"]["corvantile-customer-inbox"]["timeout"] = 5;
    writeFile(config(), mcp.dump());
    EXPECT_EQ(failure([&] { configure("ws1"); }), messages::kForeignEntry);
}

TEST_F(AssistantConnectionTest, RefusalsLeaveTheConfigurationAsItWas)
{
    struct Case {
        const char* label;
        std::string content; // empty: no configuration file
        std::string bridgeBytes;
        const char* workspace;
        std::string expected;
    };
    const std::string good(1025, 'b');
    // A top-level array fails with the record-format message, a malformed file surfaces the JSON
    // library's own message, 524289 bytes (512 KiB plus one) is too large, and a missing workspace
    // fails with a literal message.
    const Case cases[] = {
        {"servers as a list", R"({"mcpServers":[]})", good, "ws1", messages::kConfigFormat},
        {"top level not an object", "[1]", good, "ws1", messages::kRecordFormat},
        {"not JSON", "{", good, "ws1",
         "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - "
         "unexpected end of input; expected string literal"},
        {"too large", std::string(524289, ' '), good, "ws1", messages::kFileTooLarge},
        {"bridge of 1024 bytes", "{}", std::string(1024, 'b'), "ws1", messages::kBridgeIncomplete},
        {"not a workspace", "{}", good, "missing", "请选择已有的具体客户工作区"},
    };
    for (const auto& c : cases) {
        writeFile(config(), c.content);
        // The bridge is rewritten for each case, so only the 1024-byte case runs with a short
        // bridge.
        writeFile(bridge, c.bridgeBytes);
        const auto before = treeDigest(dir / "home");
        EXPECT_EQ(failure([&] { configure(c.workspace); }), c.expected) << c.label;
        EXPECT_EQ(treeDigest(dir / "home"), before) << c.label;
    }

    std::filesystem::remove(bridge);
    // A missing bridge surfaces the system's error text, so only the substring is checked.
    EXPECT_NE(failure([&] { configure("ws1"); }).find("No such file"), std::string::npos);

    // A different file already stored under the copy's name is kept.
    writeFile(bridge, good);
    // A different file already sitting at the content-addressed path is refused rather than
    // overwritten.
    writeFile(dir / "data/bridge" / sha256(good) / "CorvantileBridge", "other");
    EXPECT_EQ(failure([&] { configure("ws1"); }), messages::kPreserveDiffers);

    // 1025 bytes are enough.
    std::filesystem::remove_all(dir / "data/bridge");
    writeFile(config(), "{}");
    EXPECT_TRUE(isRecordID(configure("ws1")));
}

std::filesystem::path g_concurrentConfig;
void editConfigMeanwhile(std::string_view step)
{
    // The hook acts only at the preserve.synced step. Appending a space keeps the JSON equal, so
    // the detected change does not depend on the parsed value.
    if (step == "preserve.synced" && !g_concurrentConfig.empty()) {
        std::string content = readFile(g_concurrentConfig);
        writeFile(g_concurrentConfig, content + " ");
    }
}

TEST_F(AssistantConnectionTest, ConfigurationChangedMeanwhileIsNotOverwritten)
{
    writeFile(config(), R"({"mcpServers":{}})");
    g_concurrentConfig = config();
    setFaultHook(editConfigMeanwhile);
    const std::string message = failure([&] { configure("ws1"); });
    // The hook and the path are cleared before the assertions, so no later test runs with them.
    setFaultHook(nullptr);
    g_concurrentConfig.clear();
    EXPECT_EQ(message, messages::kConfigChanged);
    EXPECT_FALSE(configJson()["mcpServers"].contains("corvantile-customer-inbox"));
    // The backup written before the abort stays, and no record is written.
    EXPECT_EQ(backups(), 1u) << "the backup stays";
    EXPECT_FALSE(std::filesystem::exists(dir / "data/assistant-connection.json"));
}

TEST_F(AssistantConnectionTest, RespondedChecksPresenceAgainstTheRecord)
{
    const std::string id = configure("ws1");
    const Json record = Json::parse(readFile(dir / "data/assistant-connection.json"));
    BusinessStore ws1(dir / "ws1");
    const auto presence = dir / "ws1/.corvantile/customer-inbox/assistant-presence.json";
    // These fields match the record, and Pid is this test process, which is alive while the check
    // runs.
    const Json good{{"ConnectionId", id}, {"Session", "s"}, {"Workspace", ws1.workspace()}, {"Executable", record["Executable"]},
        {"Pid", static_cast<std::int64_t>(::getpid())}, {"Client", "WorkBuddy"}, {"Connected", true}, {"UpdatedAt", "t"}};

    EXPECT_FALSE(connection().responded(ws1)) << "no presence yet";
    writeFile(presence, good.dump());
    EXPECT_TRUE(connection().responded(ws1));

    // The child is forked and reaped, which gives a pid whose process has already exited.
    pid_t exited = ::fork();
    if (exited == 0) {
        ::_exit(0);
    }
    ::waitpid(exited, nullptr, 0);

    struct Case {
        const char* label;
        const char* key;
        Json value;
    };
    const Case cases[] = {
        {"disconnected", "Connected", false},
        {"connected as text", "Connected", "true"},
        {"exited process", "Pid", exited},
        {"pid 1", "Pid", 1},
        {"other workspace", "Workspace", (dir / "ws2").string()},
        {"other executable", "Executable", "/usr/bin/CorvantileBridge"},
        {"other connection", "ConnectionId", "0123456789abcdef0123456789abcdef"},
    };
    // Each case changes a single field, so any one mismatch is enough to make responded false. A
    // text "true" fails where a boolean passes, and pid 1 fails even though that process is
    // running.
    for (const auto& c : cases) {
        Json changed = good;
        changed[c.key] = c.value;
        writeFile(presence, changed.dump());
        EXPECT_FALSE(connection().responded(ws1)) << c.label;
    }
    writeFile(presence, good.dump());
    // Without the record, even a presence that matched before is rejected.
    std::filesystem::remove(dir / "data/assistant-connection.json");
    EXPECT_FALSE(connection().responded(ws1)) << "no record";
}

int g_presenceWrites = 0;

void countPresenceWrites(std::string_view step)
{
    // Adding the bool counts one for each "write.renamed" step.
    g_presenceWrites += step == "write.renamed";
}

// An assistant at work through the bridge: a hundred requests write the
// presence record a bounded number of times (each write wakes the desktop's
// watcher), and the desktop's check still sees the assistant as responding.
TEST_F(AssistantConnectionTest, PresenceStaysCurrentWithoutAWritePerRequest)
{
    const std::string id = configure("ws1");
    const Json record = Json::parse(readFile(dir / "data/assistant-connection.json"));
    ::setenv("CORVANTILE_CONNECTION_ID", id.c_str(), 1);
    BusinessStore ws1(dir / "ws1");
    {
        MCPServer server(dir / "ws1", record["Executable"].get<std::string>());
        g_presenceWrites = 0;
        setFaultHook(countPresenceWrites);
        server.handle(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", Json::object()}});
        // The loop alternates tools/call and tools/list over 100 requests after initialize.
        for (int i = 0; i < 100; ++i) {
            server.handle(Json{{"jsonrpc", "2.0"}, {"id", i + 2}, {"method", i % 2 ? "tools/list" : "tools/call"},
                {"params", Json{{"name", "list_decision_requests"}, {"arguments", Json::object()}}}});
        }
        setFaultHook(nullptr);
        EXPECT_GE(g_presenceWrites, 1);
        // The number of presence writes stays between one and three, so it does not grow with the
        // number of requests.
        EXPECT_LE(g_presenceWrites, 3) << "writes during 100 requests";
        EXPECT_TRUE(connection().responded(ws1));
        server.close();
        // Closing the server is enough to make responded report false.
        EXPECT_FALSE(connection().responded(ws1)) << "closed";
    }
    ::unsetenv("CORVANTILE_CONNECTION_ID");
}

TEST(AssistantConnectionTexts, HandoffTextsAreExact)
{
    // Both texts are compared in full, so any change of wording or punctuation fails the test.
    EXPECT_EQ(AssistantConnection::handoff("n", "w"), std::string("使用Corvantile客户动态连接器处理动态 ") + "n" + "。目标workspace必须与工具真实返回完全一致：" + "w" + "。先读取原话、补充、revision，再查客户并完整读取ContextVersion；未返回或不匹配workspace时停止并提示重连，不得改用其他目录或模拟成功。区分事实、个人判断、团队意见、待办；事件日未知留空，截止日放DueDate，业务待办放OpenQuestions，仅归属阻断放Questions。提交归档方案后查询状态；需要人工判断时提交工单。不得直接改客户文件、销售阶段或发邮件，归档由用户在Corvantile确认。");
    EXPECT_EQ(AssistantConnection::decisionHandoff("r", "w"), std::string("使用Corvantile客户动态连接器读取工单 ") + "r" + "。先核对工具返回workspace为 " + "w" + "，不一致或无工具就停止。读取当前修订号、人工意见、客户上下文；仅approved可claim_decision_request，按实际授权准备资料，结果文件只在本客户目录；用获得的leaseToken和新revision报告结果。revision_requested先按用户意见修改方案，pending等待人工。不得自动发信、改变销售阶段或伪称完成，最终由用户确认。");
}

} // namespace
} // namespace corvantile
