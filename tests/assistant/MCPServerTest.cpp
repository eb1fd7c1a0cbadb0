/*
 * Exercises MCPServer, the JSON-RPC handler behind the assistant bridge, and serveStdio, which
 * drives it over file descriptors. The fixture clears CORVANTILE_CONNECTION_ID around each test
 * and offers helpers that build requests, run initialize and unwrap a tools/call result into its
 * error flag and parsed text. The tests pin version negotiation, the error codes before and after
 * initialize, echoing of any id, and tool failures reported as results rather than errors. They
 * also check that reply() text equals handle() serialised, that presence is written only with a
 * valid connection id, and that non-blocking pipes do not end a session.
 */
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/assistant/AssistantMessages.h"
#include "core/assistant/MCPServer.h"
#include "core/assistant/StdioServer.h"
#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Records.h"
#include "core/workspace/Messages.h"
#include "tests/assistant/WorkspaceFixture.h"
#include "tests/support/TempDir.h"

namespace corvantile {
namespace {

using testing::TempDir;

// A well-formed connection id of 32 lowercase hexadecimal characters; the presence test shows that
// uppercase or 31-character values are refused.
constexpr const char* kConnection = "0123456789abcdef0123456789abcdef";

class MCPServerTest : public ::testing::Test {
protected:
    // The presence tests set this variable, and clearing it on both sides keeps it from leaking
    // between tests.
    void SetUp() override { ::unsetenv("CORVANTILE_CONNECTION_ID"); }
    void TearDown() override { ::unsetenv("CORVANTILE_CONNECTION_ID"); }

    // A null params is left out entirely, so requests without parameters have no params member.
    static Json request(const Json& id, const std::string& method, Json params = nullptr)
    {
        Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
        if (!params.is_null()) {
            message["params"] = std::move(params);
        }
        return message;
    }

    // Initialize carries an id, so handle returns a reply to dereference.
    Json initialize(MCPServer& server, Json params = Json::object())
    {
        return *server.handle(request(1, "initialize", std::move(params)));
    }

    // The tool result of one call, with its text parsed.
    struct ToolOutcome {
        bool isError;
        Json body;
    };
    // The checks pin the result shape: exactly content and isError, with a single text item whose
    // text is itself JSON.
    ToolOutcome call(MCPServer& server, const std::string& name, Json arguments)
    {
        Json reply = *server.handle(request(7, "tools/call", Json{{"name", name}, {"arguments", std::move(arguments)}}));
        EXPECT_FALSE(reply.contains("error")) << reply.dump();
        const Json& result = reply["result"];
        EXPECT_EQ(result.size(), 2u) << result.dump();
        EXPECT_EQ(result["content"].size(), 1u);
        EXPECT_EQ(result["content"][0]["type"], "text");
        return {result["isError"].get<bool>(), Json::parse(result["content"][0]["text"].get<std::string>())};
    }

    TempDir dir;
};

// Each of the three known versions is answered with itself; an unknown date, a number instead of a
// string, or no protocolVersion at all fall back to 2025-06-18.
TEST_F(MCPServerTest, HandshakeNegotiatesProtocolVersions)
{
    MCPServer server(dir.path());
    struct Case {
        Json params;
        const char* expected;
    };
    const Case cases[] = {
        {Json{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
        {Json{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
        {Json{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
        {Json{{"protocolVersion", "2099-01-01"}}, "2025-06-18"},
        {Json{{"protocolVersion", 20250326}}, "2025-06-18"},
        {Json::object(), "2025-06-18"},
    };
    for (const auto& c : cases) {
        Json reply = initialize(server, c.params);
        EXPECT_EQ(reply["result"]["protocolVersion"], c.expected) << c.params.dump();
    }
    // A repeated initialize on the same server is answered again; capabilities, server info and
    // instructions are compared as exact text.
    Json result = initialize(server)["result"];
    EXPECT_EQ(result["capabilities"].dump(), R"({"tools":{"listChanged":false}})");
    EXPECT_EQ(result["serverInfo"].dump(), R"({"name":"Corvantile 客户动态","version":"0.2.0-preview.2"})");
    EXPECT_EQ(result["instructions"],
        "先核对workspace，再读原话和客户上下文。只提交方案；人工审核、确认归档和撤销仅在Corvantile终端操作。不得自动发信或改变销售阶段。");
}

TEST_F(MCPServerTest, ProtocolErrorsAndIdsBeforeAndAfterInitialize)
{
    MCPServer server(dir.path());
    auto code = [&](const Json& message) { return server.handle(message)->at("error").at("code").get<int>(); };
    auto text = [&](const Json& message) { return server.handle(message)->at("error").at("message").get<std::string>(); };

    // Notifications get nothing back, whatever else is wrong with them.
    EXPECT_FALSE(server.handle(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
    // Neither a missing jsonrpc nor a numeric one turns a message without an id into something
    // that is answered.
    EXPECT_FALSE(server.handle(Json{{"method", "tools/list"}}));
    EXPECT_FALSE(server.handle(Json{{"jsonrpc", 2}, {"method", "initialize"}}));

    // Before initialize, ping is answered with an empty object, while tools/list and unknown
    // methods both get -32000 with the not-initialized message, leaving the server uninitialized.
    EXPECT_EQ(server.handle(request(3, "ping"))->at("result"), Json::object());
    EXPECT_EQ(code(request(3, "tools/list")), -32000);
    EXPECT_EQ(text(request(3, "tools/list")), messages::kNotInitialized);
    EXPECT_EQ(code(request(3, "no/such")), -32000);
    EXPECT_FALSE(server.initialized());

    // A wrong or missing jsonrpc on a request with an id is -32600.
    Json wrongVersion = request(4, "ping");
    wrongVersion["jsonrpc"] = "1.0";
    EXPECT_EQ(code(wrongVersion), -32600);
    EXPECT_EQ(text(wrongVersion), messages::kBadJSONRPCVersion);
    wrongVersion.erase("jsonrpc");
    EXPECT_EQ(code(wrongVersion), -32600);

    initialize(server);
    EXPECT_TRUE(server.initialized());
    // After initialize, an unknown method, or a method that is not a string, is -32601.
    EXPECT_EQ(code(request(5, "resources/list")), -32601);
    EXPECT_EQ(text(request(5, "resources/list")), messages::kUnsupportedMethod);
    EXPECT_EQ(code(Json{{"jsonrpc", "2.0"}, {"id", 5}, {"method", 5}}), -32601);

    // Ids of every JSON type, including null, false, arrays and objects, come back unchanged, and
    // a ping reply has only id, jsonrpc and result.
    for (const Json& id : {Json("abc"), Json(42), Json(-1.5), Json(nullptr), Json::array({1}), Json{{"k", true}}, Json(false)}) {
        Json reply = *server.handle(request(id, "ping"));
        EXPECT_EQ(reply["id"], id);
        EXPECT_EQ(reply["jsonrpc"], "2.0");
        EXPECT_EQ(reply.size(), 3u);
    }
    Json error = *server.handle(request("e", "x/y"));
    // An error object carries just code and message.
    EXPECT_EQ(error["error"].size(), 2u);
    EXPECT_EQ(error["id"], "e");
}

TEST_F(MCPServerTest, ToolsListShowsTheCatalogueInOrder)
{
    MCPServer server(dir.path());
    initialize(server);
    // The cursor is ignored and all ten tools come back in one page.
    Json tools = server.handle(request(2, "tools/list", Json{{"cursor", "x"}}))->at("result").at("tools");
    ASSERT_EQ(tools.size(), 10u);
    EXPECT_EQ(tools[0]["name"], "list_pending_notes");
    EXPECT_EQ(tools[9]["name"], "read_note_status");
    for (const auto& tool : tools) {
        // Each entry has exactly three members, and every input schema forbids extra members.
        EXPECT_EQ(tool.size(), 3u);
        EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false);
    }
    // The bridge's text form of the list (serialised once) says the same.
    for (const Json& id : {Json(2), Json("x"), Json(nullptr), Json{{"b", 1}, {"a", 2}}}) {
        // The object id with members out of alphabetical order checks that reply() orders keys as
        // dump() does.
        Json message = request(id, "tools/list");
        EXPECT_EQ(*server.reply(message), server.handle(message)->dump());
    }
}

TEST_F(MCPServerTest, FailedToolCallsAreToolResults)
{
    MCPServer server(dir.path());
    initialize(server);

    // An unknown tool is a normal result with isError set, whose body names the error, the server
    // version and the workspace.
    ToolOutcome unknown = call(server, "no_such_tool", Json::object());
    EXPECT_TRUE(unknown.isError);
    EXPECT_EQ(unknown.body, (Json{{"error", messages::kUnknownTool}, {"serverVersion", "0.2.0-preview.2"}, {"workspace", dir.path().string()}}));

    // Arguments that are not an object count as an empty object.
    Json reply = *server.handle(request(8, "tools/call", Json{{"name", "list_decision_requests"}, {"arguments", "x"}}));
    EXPECT_EQ(reply["result"]["isError"], false);
    // read_note_status requires noteId, so the emptied arguments fail with the members-mismatch
    // message inside the result text.
    reply = *server.handle(request(8, "tools/call", Json{{"name", "read_note_status"}, {"arguments", "x"}}));
    EXPECT_EQ(reply["result"]["isError"], true);
    EXPECT_NE(reply["result"]["content"][0]["text"].get<std::string>().find(messages::kMembersMismatch), std::string::npos);

    // A well-formed but unknown note id fails in the store; only a non-empty message is required.
    ToolOutcome missing = call(server, "read_note_status", Json{{"noteId", "0123456789abcdef0123456789abcdef"}});
    EXPECT_TRUE(missing.isError);
    EXPECT_FALSE(missing.body["error"].get<std::string>().empty());
    EXPECT_EQ(missing.body["serverVersion"], "0.2.0-preview.2");
    EXPECT_EQ(missing.body["workspace"], dir.path().string());

    // The text is pretty-printed JSON, as records are written.
    Json raw = *server.handle(request(9, "tools/call", Json{{"name", "list_decision_requests"}}));
    // The text must equal what jsonData produces for the same value, byte for byte.
    EXPECT_EQ(raw["result"]["content"][0]["text"], jsonData(Json{{"tickets", Json::array()}, {"workspace", dir.path().string()}}));
}

TEST_F(MCPServerTest, ReplyTextMatchesTheReplyRecord)
{
    // Tool results are written by the bridge's own escaping; it must agree with
    // the serialiser byte for byte, control characters and quotes included.
    const std::string note = testing::writeNote(dir.path(), 1, "saved", "引号\" 反斜杠\\ \x01\x1f\x7f\b\f\n\r\t 😀 end");
    MCPServer server(dir.path());
    initialize(server);
    // The messages cover string, null and fractional ids, a tool call that succeeds, an unknown
    // tool, a wrongly typed argument, initialize and an unknown method.
    const Json messages[] = {
        request(1, "tools/call", Json{{"name", "read_note_status"}, {"arguments", Json{{"noteId", note}}}}),
        request("s", "tools/call", Json{{"name", "list_pending_notes"}}),
        request(nullptr, "tools/call", Json{{"name", "nope"}}),
        request(2.5, "tools/call", Json{{"name", "read_note_status"}, {"arguments", Json{{"noteId", 1}}}}),
        request(3, "initialize"),
        request(4, "x/y"),
    };
    for (const auto& message : messages) {
        EXPECT_EQ(*server.reply(message), server.handle(message)->dump()) << message.dump();
    }
    // Parsing the result text back must recover the original characters exactly.
    Json view = Json::parse(server.handle(messages[0])->at("result").at("content").at(0).at("text").get<std::string>());
    EXPECT_EQ(view["originalText"], "引号\" 反斜杠\\ \x01\x1f\x7f\b\f\n\r\t 😀 end");
    // A notification gets no reply text either.
    EXPECT_FALSE(server.reply(Json{{"method", "ping"}}));
}

TEST_F(MCPServerTest, PresenceNeedsAValidConnectionId)
{
    const auto presence = dir / MCPServer::kPresenceFile;
    // The empty value leaves the variable unset; uppercase and 31 characters are both rejected,
    // and none of them writes a presence file even after initialize, a request and close.
    for (const char* value : {"", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcde"}) {
        if (*value) {
            ::setenv("CORVANTILE_CONNECTION_ID", value, 1);
        }
        MCPServer server(dir.path(), "/bin/bridge");
        initialize(server);
        server.handle(request(2, "tools/list"));
        server.close();
        EXPECT_FALSE(std::filesystem::exists(presence)) << value;
    }

    ::setenv("CORVANTILE_CONNECTION_ID", kConnection, 1);
    // The shared time point lets the test move the server's clock by hand.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    MCPServer server(dir.path(), "/opt/bridge/CorvantileBridge", [now] { return *now; });
    server.handle(request(1, "ping"));
    EXPECT_FALSE(std::filesystem::exists(presence)) << "ping never writes presence";
    server.handle(request(1, "tools/list"));
    EXPECT_FALSE(std::filesystem::exists(presence)) << "a refused request writes nothing";

    // Initialize writes the first presence record, naming the connection, session, workspace,
    // executable, process and connected state.
    initialize(server);
    Json record = jsonRecord(testing::readFile(presence));
    EXPECT_EQ(record["ConnectionId"], kConnection);
    EXPECT_EQ(record["Session"], server.session());
    EXPECT_TRUE(isRecordID(server.session()));
    EXPECT_EQ(record["Workspace"], dir.path().string());
    EXPECT_EQ(record["Executable"], "/opt/bridge/CorvantileBridge");
    EXPECT_EQ(record["Pid"], static_cast<std::int64_t>(::getpid()));
    EXPECT_EQ(record["Client"], "WorkBuddy");
    EXPECT_EQ(record["Connected"], true);
    // The record has one member beyond those checked above.
    EXPECT_EQ(record.size(), 8u);

    // Requests keep it current, at most once per interval.
    std::filesystem::remove(presence);
    // Removing the file shows whether the next request rewrote it; after initialize, even an
    // unknown method counts.
    server.handle(request(3, "unknown/method"));
    EXPECT_FALSE(std::filesystem::exists(presence)) << "not again within the interval";
    *now += MCPServer::kPresenceInterval;
    server.handle(request(4, "unknown/method"));
    EXPECT_TRUE(std::filesystem::exists(presence)) << "a request once the interval has passed";
    std::filesystem::remove(presence);
    *now += MCPServer::kPresenceInterval / 2;
    server.handle(request(5, "tools/list"));
    EXPECT_FALSE(std::filesystem::exists(presence));

    // close writes the file again with Connected false, even though it was removed.
    server.close();
    EXPECT_EQ(jsonRecord(testing::readFile(presence))["Connected"], false);
}

TEST_F(MCPServerTest, PresenceFailureNeverFailsARequest)
{
    ::setenv("CORVANTILE_CONNECTION_ID", kConnection, 1);
    // A directory at the presence path makes every presence write fail, yet initialize and
    // tools/list must still answer normally.
    std::filesystem::create_directories(dir / MCPServer::kPresenceFile); // a folder where the file belongs
    MCPServer server(dir.path());
    EXPECT_TRUE(initialize(server).contains("result"));
    EXPECT_EQ(server.handle(request(2, "tools/list"))->at("result").at("tools").size(), 10u);
    server.close();
}

TEST_F(MCPServerTest, NonBlockingStreamsAreServedAsIfTheyBlocked)
{
    // Input that arrives later and an output pipe that is full at first: neither
    // "try again" may end the session.
    int input[2], output[2];
    ASSERT_EQ(::pipe2(input, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_NONBLOCK | O_CLOEXEC), 0);
    // The output pipe is filled until write stops accepting data, so the server's first reply
    // meets a full pipe; filler counts the bytes to skip later.
    std::size_t filler = 0;
    const std::string block(4096, 'f');
    for (ssize_t written; (written = ::write(output[1], block.data(), block.size())) > 0;) {
        filler += static_cast<std::size_t>(written);
    }

    // The ping arrives 50 ms after serving begins, so the first reads find nothing; closing the
    // write end then ends the input.
    std::thread assistant([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
        EXPECT_EQ(::write(input[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
        ::close(input[1]);
    });
    std::string received;
    // After 100 ms the reader makes its end blocking and drains everything, which frees room for
    // the reply.
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::fcntl(output[0], F_SETFL, 0);
        char chunk[4096];
        for (ssize_t count; (count = ::read(output[0], chunk, sizeof chunk)) > 0;) {
            received.append(chunk, static_cast<std::size_t>(count));
        }
    });

    MCPServer server(dir.path());
    // serveStdio returns once the input reaches end of file.
    EXPECT_NO_THROW(serveStdio(server, input[0], output[1]));
    ::close(output[1]);
    assistant.join();
    reader.join();
    ::close(input[0]);
    ::close(output[0]);
    ASSERT_GE(received.size(), filler);
    // After the filler comes exactly one line: the ping reply with sorted members and an empty
    // result.
    EXPECT_EQ(received.substr(filler), R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n");
}

TEST_F(MCPServerTest, MissingWorkspaceFailsCreation)
{
    // A missing folder, the root and a plain file are not workspaces; a folder whose name is not
    // UTF-8 gets its own message.
    testing::writeFile(dir / "file", "x");
    std::filesystem::create_directory(dir / "caf\xe9"); // a folder whose name is not UTF-8
    struct Case {
        std::filesystem::path root;
        const char* message;
    };
    const Case cases[] = {
        {dir / "missing", messages::kNotAWorkspace},
        {"/", messages::kNotAWorkspace},
        {dir / "file", messages::kNotAWorkspace},
        {dir / "caf\xe9", messages::kPathUnsupported},
    };
    for (const auto& c : cases) {
        try {
            MCPServer server(c.root);
            ADD_FAILURE() << c.root << " opened";
        } catch (const NativeError& error) {
            EXPECT_STREQ(error.what(), c.message) << c.root;
        }
    }
}

} // namespace
} // namespace corvantile
