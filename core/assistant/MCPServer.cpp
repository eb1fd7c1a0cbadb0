#include "core/assistant/MCPServer.h"

#include <cstdlib>

#include <unistd.h>

#include "core/assistant/AssistantMessages.h"
#include "core/assistant/MCPTool.h"
#include "core/assistant/ToolHandlers.h"
#include "core/foundation/Build.h"
#include "core/foundation/Digest.h"
#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Stamp.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

constexpr const char* kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18"};
constexpr const char* kLatestProtocol = "2025-06-18";
constexpr const char* kServerName = "Corvantile 客户动态";
constexpr const char* kInstructions =
    "先核对workspace，再读原话和客户上下文。只提交方案；人工审核、确认归档和撤销仅在Corvantile终端操作。不得自动发信或改变销售阶段。";

Record errorReply(const Json& id, int code, const char* message)
{
    return Record{{"jsonrpc", "2.0"}, {"id", id}, {"error", Record{{"code", code}, {"message", message}}}};
}

Record resultReply(const Json& id, Record result)
{
    return Record{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

std::string stringMember(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json objectMember(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? *it : Json::object();
}

Record toolResult(std::string text, bool failed)
{
    return Record{
        {"content", Json::array({Record{{"type", "text"}, {"text", std::move(text)}}})},
        {"isError", failed},
    };
}

// JSON string escaping as the serialiser writes it (UTF-8 kept as is, short
// escapes where JSON has them, \u00XX for other control characters). The text
// comes from jsonData, which has already refused invalid UTF-8, and tool
// results can be large: this copies whole runs between the few bytes that need
// an escape.
void appendEscaped(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    out.append(text, run, std::string_view::npos);
}

// The text of a failed tool call. Text that is not UTF-8 can only have come
// from a file or folder name, and the serialiser's complaint about it is no
// sentence for the user: both get the store's refusal of such names.
std::string failureText(const std::exception& error)
{
    constexpr int kInvalidUTF8 = 316;
    const auto* json = dynamic_cast<const Json::type_error*>(&error);
    if ((json && json->id == kInvalidUTF8) || !validUTF8(error.what())) {
        return messages::kPathUnsupported;
    }
    return error.what();
}

const Json& toolList()
{
    static const Json tools = [] {
        Json list = Json::array();
        for (const auto& tool : mcpTools()) {
            list.push_back(Record{{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.schema}});
        }
        return list;
    }();
    return tools;
}

} // namespace

MCPServer::MCPServer(const std::filesystem::path& root, std::string executable, Clock clock)
    : m_business(root), m_executable(std::move(executable)), m_session(uuid()), m_clock(std::move(clock))
{
    // Every tool result names the workspace; a path that is not UTF-8 could not
    // be written into one, so it is refused here in the store's own words.
    if (!validUTF8(m_business.workspace())) {
        throw NativeError(messages::kPathUnsupported);
    }
}

std::optional<Record> MCPServer::handle(const Json& message)
{
    std::optional<Answer> result = answer(message);
    if (!result) {
        return std::nullopt;
    }
    if (result->toolList) {
        result->record["result"] = Record{{"tools", tools()}};
    }
    if (result->tool) {
        result->record["result"] = toolResult(std::move(result->tool->text), result->tool->failed);
    }
    return std::move(result->record);
}

std::optional<std::string> MCPServer::reply(const Json& message)
{
    std::optional<Answer> result = answer(message);
    if (!result) {
        return std::nullopt;
    }
    if (!result->toolList && !result->tool) {
        return result->record.dump(-1, ' ', false, Json::error_handler_t::strict);
    }
    // Keys in ascending order: "id", "jsonrpc", "result"; then "content",
    // "isError"; then "text", "type".
    std::string text = "{\"id\":";
    text += result->record["id"].dump(-1, ' ', false, Json::error_handler_t::strict);
    text += ",\"jsonrpc\":\"2.0\",\"result\":";
    if (result->toolList) {
        text += toolsText();
    } else {
        text.reserve(text.size() + result->tool->text.size() + result->tool->text.size() / 8 + 64);
        text += "{\"content\":[{\"text\":\"";
        appendEscaped(text, result->tool->text);
        text += "\",\"type\":\"text\"}],\"isError\":";
        text += result->tool->failed ? "true" : "false";
        text += '}';
    }
    text += '}';
    return text;
}

MCPServer::Answer MCPServer::plain(Record reply)
{
    Answer answer;
    answer.record = std::move(reply);
    return answer;
}

std::optional<MCPServer::Answer> MCPServer::answer(const Json& message)
{
    if (!message.is_object() || !message.contains("id")) {
        return std::nullopt;
    }
    const Json& id = message["id"];
    try {
        auto version = message.find("jsonrpc");
        if (version == message.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
            return plain(errorReply(id, -32600, messages::kBadJSONRPCVersion));
        }
        const std::string method = stringMember(message, "method");
        const Json params = objectMember(message, "params");

        if (method == "initialize") {
            return plain(resultReply(id, initialize(params)));
        }
        if (method == "ping") {
            return plain(resultReply(id, Json::object()));
        }
        if (!m_initialized) {
            return plain(errorReply(id, -32000, messages::kNotInitialized));
        }
        presence(true);
        if (method == "tools/list") {
            Answer listed = plain(Record{{"jsonrpc", "2.0"}, {"id", id}});
            listed.toolList = true;
            return listed;
        }
        if (method == "tools/call") {
            Answer called = plain(Record{{"jsonrpc", "2.0"}, {"id", id}});
            called.tool = callTool(params);
            return called;
        }
        return plain(errorReply(id, -32601, messages::kUnsupportedMethod));
    } catch (...) {
        // Every path above builds its own reply; this only guards against running
        // out of memory while copying a huge message.
        return plain(errorReply(id, -32603, messages::kInternalError));
    }
}

Record MCPServer::initialize(const Json& params)
{
    const std::string requested = stringMember(params, "protocolVersion");
    std::string version = kLatestProtocol;
    for (const char* supported : kProtocolVersions) {
        if (requested == supported) {
            version = supported;
        }
    }
    m_initialized = true;
    presence(true);
    return Record{
        {"protocolVersion", version},
        {"capabilities", Record{{"tools", Record{{"listChanged", false}}}}},
        {"serverInfo", Record{{"name", kServerName}, {"version", build::kMacVersion}}},
        {"instructions", kInstructions},
    };
}

MCPServer::ToolText MCPServer::callTool(const Json& params)
{
    const std::string name = stringMember(params, "name");
    const Json arguments = objectMember(params, "arguments");
    try {
        return ToolText{jsonData(runTool(name, arguments)), false};
    } catch (const std::exception& error) {
        std::string text;
        try {
            text = jsonData(Record{
                {"error", failureText(error)},
                {"serverVersion", build::kMacVersion},
                {"workspace", m_business.workspace()},
            });
        } catch (...) {
            text = "{}";
        }
        return ToolText{std::move(text), true};
    }
}

Record MCPServer::runTool(const std::string& name, const Json& arguments)
{
    for (const auto& tool : mcpTools()) {
        if (tool.name == name) {
            validateJSON(arguments, tool.schema);
            return runToolHandler(m_business, name, arguments);
        }
    }
    for (const auto& added : m_added) {
        if (added.tool.name == name) {
            if (added.validate) {
                added.validate(arguments);
            } else {
                validateJSON(arguments, added.tool.schema);
            }
            return added.handler(arguments);
        }
    }
    throw NativeError(messages::kUnknownTool);
}

void MCPServer::addTool(AddedTool tool)
{
    m_added.push_back(std::move(tool));
    m_tools.reset();
    m_toolsText.reset();
}

const Json& MCPServer::tools() const
{
    if (m_added.empty()) {
        return toolList();
    }
    if (!m_tools) {
        Json list = toolList();
        for (const auto& added : m_added) {
            list.push_back(Record{
                {"name", added.tool.name}, {"description", added.tool.description}, {"inputSchema", added.tool.schema}});
        }
        m_tools = std::move(list);
    }
    return *m_tools;
}

const std::string& MCPServer::toolsText() const
{
    if (m_added.empty()) {
        static const std::string listed = Record{{"tools", toolList()}}.dump();
        return listed;
    }
    if (!m_toolsText) {
        m_toolsText = Record{{"tools", tools()}}.dump();
    }
    return *m_toolsText;
}

void MCPServer::close()
{
    presence(false);
}

void MCPServer::presence(bool connected) noexcept
{
    const char* connection = std::getenv("CORVANTILE_CONNECTION_ID");
    if (!connection || !isRecordID(connection)) {
        return;
    }
    // A change of state is written at once; the same state again only once
    // the record is due, so that it stays current when another bridge of the
    // workspace wrote meanwhile.
    const auto now = m_clock ? m_clock() : std::chrono::steady_clock::now();
    if (m_presenceConnected == connected && now - m_presenceWritten < kPresenceInterval) {
        return;
    }
    m_presenceConnected = connected;
    m_presenceWritten = now;
    try {
        Record record{
            {"ConnectionId", connection},
            {"Session", m_session},
            {"Workspace", m_business.workspace()},
            {"Executable", m_executable},
            {"Pid", static_cast<std::int64_t>(::getpid())},
            {"Client", "WorkBuddy"},
            {"Connected", connected},
            {"UpdatedAt", stamp()},
        };
        // A status file: atomic for readers, but not forced to disk on every request.
        m_business.store().write(kPresenceFile, jsonData(record), false);
    } catch (...) {
        // Presence is advisory: losing it never fails a request.
    }
}

} // namespace corvantile
