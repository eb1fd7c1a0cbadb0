/*
 * Runs the bridge program as a child process through BridgeProcess. Each test writes bytes to its
 * standard input, then checks what it printed, its exit status and its standard error. The cases
 * cover how input is split into lines, how each line becomes a JSON-RPC reply or error, or no
 * reply at all, and the limit on line size. They also cover the command lines the program accepts,
 * refusals for names that are not UTF-8, and the presence record written when a session ends. The
 * last test reads the child's memory map to show that ICU is loaded only once a request needs text
 * handling.
 */
#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/assistant/AssistantMessages.h"
#include "core/foundation/Records.h"
#include "tests/bridge/BridgeProcess.h"
#include "tests/support/TempDir.h"

namespace corvantile {
namespace {

using testing::BridgeProcess;
using testing::bridgeProgram;
using testing::TempDir;

// The longest line accepted, not counting its line feed. A line of exactly this size is answered;
// one byte more ends the bridge.
constexpr std::size_t kLargest = 524288;
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kPong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
// Reply key order is sorted (error, id, jsonrpc), so replies are compared as exact text.
const std::string kParseError = R"({"error":{"code":-32700,"message":"JSON解析失败"},"id":null,"jsonrpc":"2.0"})";

// `length` includes the message. The trailing spaces are JSON whitespace, so the padded ping still
// parses as a ping.
std::string padded(const std::string& message, std::size_t length)
{
    return message + std::string(length - message.size(), ' ');
}

// `id` is inserted as raw JSON text, so callers can pass strings, numbers, arrays or objects.
std::string ping(const std::string& id)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})";
}

std::string pong(const std::string& id)
{
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})";
}

class BridgeFramingTest : public ::testing::Test {
protected:
    // With SIGPIPE ignored, writing to a bridge that has already exited returns an error instead
    // of killing the test process.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    std::vector<std::string> serverArguments() const
    {
        return {bridgeProgram(), "--customer-inbox-mcp", "--workspace", dir.path().string()};
    }

    TempDir dir;
};

TEST_F(BridgeFramingTest, LinesAndReplies)
{
    struct Case {
        const char* label;
        std::vector<std::string> chunks; // sent with a short pause between them
        std::string output;
    };
    const std::string initialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})";
    // Only a truly empty line is skipped. Spaces alone or a lone carriage return get a parse
    // error, while a carriage return after a message is accepted. A final message with no line
    // feed is never answered. Messages with no id get no reply, whatever else is wrong with them.
    // Ids come back unchanged, apart from object keys being sorted. Before initialize, ping is
    // answered but tools/list is refused.
    const Case cases[] = {
        {"two messages in one read", {kPing + "\n" + ping("2") + "\n"}, kPong + "\n" + pong("2") + "\n"},
        {"one message over several reads", {kPing.substr(0, 10), kPing.substr(10, 9), kPing.substr(19) + "\n"}, kPong + "\n"},
        {"blank lines get nothing", {"\n\n" + kPing + "\n\n"}, kPong + "\n"},
        {"spaces only", {"   \n"}, kParseError + "\n"},
        {"carriage return before line feed", {kPing + "\r\n"}, kPong + "\n"},
        {"lone carriage return", {"\r\n"}, kParseError + "\n"},
        {"last message without line feed", {kPing + "\n" + ping("2")}, kPong + "\n"},
        {"batch array", {"[" + kPing + "]\n"}, kParseError + "\n"},
        {"scalar", {"42\n"}, kParseError + "\n"},
        {"malformed", {"{\"jsonrpc\":\n"}, kParseError + "\n"},
        {"invalid UTF-8", {"{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}\n"}, kParseError + "\n"},
        {"deep nesting", {"{\"id\":" + std::string(100000, '[') + "\n"}, kParseError + "\n"},
        {"NUL byte after a complete message", {kPing + std::string(1, '\0') + "\n" + kPing + std::string(1, '\0') + "garbage\n"},
            kParseError + "\n" + kParseError + "\n"},
        {"notification", {R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" R"({"method":"x"})" "\n" R"({"jsonrpc":1})" "\n"}, ""},
        {"ids of every type",
            {ping("\"a\"") + "\n" + ping("-7") + "\n" + ping("1.5") + "\n" + ping("null") + "\n" + ping("true") + "\n" + ping("[1,{}]")
                + "\n" + ping("{\"b\":2,\"a\":1}") + "\n" + ping("18446744073709551615") + "\n"},
            pong("\"a\"") + "\n" + pong("-7") + "\n" + pong("1.5") + "\n" + pong("null") + "\n" + pong("true") + "\n" + pong("[1,{}]")
                + "\n" + pong("{\"a\":1,\"b\":2}") + "\n" + pong("18446744073709551615") + "\n"},
        {"request before initialize", {ping("1").replace(ping("1").find("ping"), 4, "tools/list") + "\n"},
            R"({"error":{"code":-32000,"message":"请先初始化连接"},"id":1,"jsonrpc":"2.0"})" "\n"},
        {"wrong version", {R"({"jsonrpc":"1.0","id":3,"method":"ping"})" "\n"},
            R"({"error":{"code":-32600,"message":"JSON-RPC版本无效"},"id":3,"jsonrpc":"2.0"})" "\n"},
        {"line of exactly the largest size", {padded(kPing, kLargest) + "\n"}, kPong + "\n"},
        {"largest size waiting, then its line feed", {padded(kPing, kLargest), "\n"}, kPong + "\n"},
        {"initialize reply is one line",
            {initialize + "\n"},
            R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":"先核对workspace，再读原话和客户上下文。只提交方案；人工审核、确认归档和撤销仅在Corvantile终端操作。不得自动发信或改变销售阶段。","protocolVersion":"2024-11-05","serverInfo":{"name":"Corvantile 客户动态","version":"0.2.0-preview.2"}}})" "\n"},
    };
    // Each case gets its own bridge process, so no case starts after another has initialized.
    for (const auto& c : cases) {
        BridgeProcess bridge(serverArguments());
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            if (i > 0) {
                // The pause makes it likely that the bridge sees the chunks in separate reads,
                // which tests reassembly across reads.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            bridge.send(c.chunks[i]);
        }
        BridgeProcess::Outcome outcome = bridge.finish();
        EXPECT_EQ(outcome.output, c.output) << c.label;
        EXPECT_EQ(outcome.status, 0) << c.label;
        EXPECT_EQ(outcome.error, "") << c.label;
    }
}

TEST_F(BridgeFramingTest, OverlongInputEndsTheBridge)
{
    const std::string tooLarge = std::string(messages::kRequestTooLarge) + "\n";
    struct Case {
        const char* label;
        std::string input;
        std::string output;
    };
    // In the first case the ping before the overlong line is answered and the one after it never
    // is. In the second, too many bytes without a line feed end the bridge with no output.
    const Case cases[] = {
        {"line one byte too long, after an answered line", kPing + "\n" + padded(kPing, kLargest + 1) + "\n" + kPing + "\n", kPong + "\n"},
        {"too many bytes waiting without a line feed", std::string(kLargest + 1, ' '), ""},
    };
    for (const auto& c : cases) {
        BridgeProcess bridge(serverArguments(), {"CORVANTILE_CONNECTION_ID=0123456789abcdef0123456789abcdef"});
        bridge.send(c.input);
        BridgeProcess::Outcome outcome = bridge.finish();
        EXPECT_EQ(outcome.output, c.output) << c.label;
        EXPECT_EQ(outcome.status, 1) << c.label;
        EXPECT_EQ(outcome.error, tooLarge) << c.label;
    }
}

TEST_F(BridgeFramingTest, CommandLines)
{
    const std::string program = bridgeProgram();
    const std::string workspace = dir.path().string();
    const std::string badArguments = std::string(messages::kBadArguments) + "\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    // The flags must come in this order, with exact case and no extra words. --install-update
    // takes exactly one plan path. A workspace that does not exist gets its own message rather
    // than the bad-arguments one.
    const Case cases[] = {
        {{program}, badArguments},
        {{program, "--workspace", workspace, "--customer-inbox-mcp"}, badArguments},
        {{program, "--customer-inbox-mcp", "--workspace", workspace, "extra"}, badArguments},
        {{program, "--customer-inbox-mcp", "--Workspace", workspace}, badArguments},
        {{program, "--install-update"}, badArguments},
        {{program, "--install-update", "plan.json", "x"}, badArguments},
        {{program, "--customer-inbox-mcp", "--workspace", (dir / "missing").string()}, "请选择已有的具体客户工作区\n"},
    };
    for (const auto& c : cases) {
        BridgeProcess bridge(c.arguments);
        bridge.send(kPing + "\n");
        BridgeProcess::Outcome outcome = bridge.finish();
        EXPECT_EQ(outcome.status, 1) << c.arguments.size();
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.output, "");
    }

    // Update mode is chosen by its own command line; a plan that does not exist
    // fails with one line on standard error.
    BridgeProcess update({program, "--install-update", (dir / "missing-plan.json").string()});
    BridgeProcess::Outcome outcome = update.finish();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(std::count(outcome.error.begin(), outcome.error.end(), '\n'), 1) << outcome.error;
    EXPECT_NE(outcome.error, badArguments);
}

TEST_F(BridgeFramingTest, NamesThatAreNotUTF8GetTheStoreRefusal)
{
    const std::string unsupported = "文件位置不受支持";
    const std::string initialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize"})" "\n";

    // One customer folder with such a name fails the scan, in the store's words.
    testing::writeFile(dir / "Acme/05-状态卡.md", "# 状态卡\n");
    testing::writeFile(dir / "Acme/01-开发日志.md", "# 开发日志\n");
    testing::writeFile(dir / "Acme/00-客户总览.md", "# 客户总览\n");
    // The lone 0xE9 byte makes this folder name invalid UTF-8.
    testing::writeFile(dir / "Caf\xe9/05-状态卡.md", "# 状态卡\n");
    testing::writeFile(dir / "Caf\xe9/01-开发日志.md", "# 开发日志\n");
    testing::writeFile(dir / "Caf\xe9/00-客户总览.md", "# 客户总览\n");
    BridgeProcess bridge(serverArguments());
    bridge.send(initialize + R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"find_customers","arguments":{"query":""}}})" "\n");
    BridgeProcess::Outcome outcome = bridge.finish();
    // A failing tool call is reported as a normal result with isError true. Its text is a JSON
    // object carrying the error, the server version and the workspace, not a JSON-RPC error.
    const Json failed{{"id", 1}, {"jsonrpc", "2.0"},
        {"result", {{"content", Json::array({{{"type", "text"},
                                    {"text", jsonData(Json{{"error", unsupported}, {"serverVersion", "0.2.0-preview.2"},
                                                 {"workspace", dir.path().string()}})}}})},
                       {"isError", true}}}};
    // Skips the initialize reply and compares only the reply to the tool call.
    const std::size_t second = outcome.output.find('\n') + 1;
    EXPECT_EQ(outcome.output.substr(second), failed.dump() + "\n");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.error, "");

    // A workspace path that is not UTF-8 is refused before any session exists.
    const auto workspace = dir / "Caf\xe9";
    BridgeProcess refused({bridgeProgram(), "--customer-inbox-mcp", "--workspace", workspace.string()});
    refused.send(initialize);
    outcome = refused.finish();
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.error, unsupported + "\n");
}

TEST_F(BridgeFramingTest, WriteErrorClosesTheSession)
{
    // Writes to /dev/full fail with ENOSPC, so the first reply cannot be written. The bridge must
    // exit 1 with a one-line error and still record the assistant as disconnected.
    BridgeProcess bridge(serverArguments(), {"CORVANTILE_CONNECTION_ID=0123456789abcdef0123456789abcdef"}, "/dev/full");
    bridge.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})" "\n");
    BridgeProcess::Outcome outcome = bridge.finish();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.error.find("No space left on device"), std::string::npos) << outcome.error;
    EXPECT_EQ(std::count(outcome.error.begin(), outcome.error.end(), '\n'), 1);
    Json presence = jsonRecord(testing::readFile(dir / ".corvantile/customer-inbox/assistant-presence.json"));
    EXPECT_EQ(presence["Connected"], false);
}

TEST_F(BridgeFramingTest, EndOfInputMarksTheAssistantDisconnected)
{
    BridgeProcess bridge(serverArguments(), {"CORVANTILE_CONNECTION_ID=0123456789abcdef0123456789abcdef"});
    bridge.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})" "\n");
    BridgeProcess::Outcome outcome = bridge.finish();
    EXPECT_EQ(outcome.status, 0);
    // A normal end of input exits 0, and the presence record names the bridge executable and marks
    // it no longer connected.
    Json presence = jsonRecord(testing::readFile(dir / ".corvantile/customer-inbox/assistant-presence.json"));
    EXPECT_EQ(presence["Connected"], false);
    EXPECT_EQ(presence["Executable"], bridgeProgram());
}

// Lines the bridge has written to `file` so far, waiting up to ten seconds for
// `count` of them.
std::vector<std::string> linesOf(const std::filesystem::path& file, std::size_t count)
{
    // Rereads the whole file every 5 ms and counts only complete lines. When the deadline passes
    // it returns whatever it has, so the caller's ASSERT reports the shortfall.
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string output = testing::readFile(file);
        lines.clear();
        for (std::size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
            lines.push_back(output.substr(at, end - at));
        }
        if (lines.size() >= count) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return lines;
}

bool mapsIcu(pid_t pid)
{
    // On Linux, /proc/<pid>/maps lists every file mapped into the process, so an ICU library shows
    // up there once it is loaded.
    return testing::readFile("/proc/" + std::to_string(pid) + "/maps").find("/libicu") != std::string::npos;
}

// Every assistant connection starts a bridge: answering initialize must not
// load ICU, and the first request that needs it loads it and works.
TEST_F(BridgeFramingTest, LoadsIcuOnlyWhenTextNeedsIt)
{
    testing::writeFile(dir / "客户甲/05-状态卡.md", "# 状态卡\n");
    testing::writeFile(dir / "客户甲/01-开发日志.md", "# 开发日志\n");
    testing::writeFile(dir / "客户甲/00-客户总览.md", "# 客户总览\n");
    TempDir outputDir;
    const auto output = outputDir / "output";
    testing::writeFile(output, "");
    // Output goes to a file so the test can read replies while the bridge is still running and
    // still inspect its pid.
    BridgeProcess bridge(serverArguments(), {}, output.c_str());

    bridge.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n");
    std::vector<std::string> lines = linesOf(output, 1);
    ASSERT_EQ(lines.size(), 1u);
    // The reply echoes the protocol version the client asked for.
    EXPECT_EQ(jsonRecord(lines[0])["result"]["protocolVersion"], "2025-06-18");
    EXPECT_FALSE(mapsIcu(bridge.pid()));

    bridge.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"find_customers","arguments":{"query":"客户甲"}}})" "\n");
    lines = linesOf(output, 2);
    ASSERT_EQ(lines.size(), 2u);
    const Json result = jsonRecord(lines[1])["result"];
    EXPECT_EQ(result["isError"], false) << lines[1];
    // The tool result's text content is itself JSON and must be parsed again.
    const Json found = jsonRecord(result["content"][0]["text"].get<std::string>());
    ASSERT_EQ(found["customers"].size(), 1u) << lines[1];
    EXPECT_EQ(found["customers"][0]["Name"], "客户甲");
    // A search on a Chinese name needs text handling, so ICU must be mapped by now.
    EXPECT_TRUE(mapsIcu(bridge.pid()));
    EXPECT_EQ(bridge.finish().status, 0);
}

} // namespace
} // namespace corvantile
