#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/assistant/MCPTool.h"

#include "core/business/BusinessStore.h"
#include "core/foundation/Records.h"

namespace corvantile {

// One Model Context Protocol session between the assistant and one customer
// workspace. The bridge hands it every JSON-RPC message it reads; the session
// answers the handshake, lists the tool catalogue and runs tool calls through
// the business store. It holds no business state of its own and never writes a
// customer file itself.
//
// While it runs it keeps `.corvantile/customer-inbox/assistant-presence.json`
// up to date so the desktop application can see that the assistant is connected;
// the record is only written when the process carries a valid
// CORVANTILE_CONNECTION_ID. It is written when the session connects and
// closes, and in between by a request only when kPresenceInterval has passed
// since the last write: the desktop watches that folder, and a write per
// request would cost it a refresh per request. Used by one thread.
class MCPServer {
public:
    static constexpr const char* kPresenceFile = ".corvantile/customer-inbox/assistant-presence.json";
    static constexpr std::chrono::seconds kPresenceInterval{5};
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Opens the workspace store and draws the session identifier. `executable`
    // is the program path as the bridge was started (its first argument), kept in
    // the presence record; `clock` times the presence writes (empty: the
    // steady clock). Raises the store's error when the workspace cannot be
    // opened, and "文件位置不受支持" when its path is not UTF-8.
    explicit MCPServer(const std::filesystem::path& root, std::string executable = {}, Clock clock = {});

    // Answers one message record. Returns nothing for a notification (no `id`).
    // Never raises: every failure becomes an error reply or a failed tool result.
    std::optional<Record> handle(const Json& message);

    // The same answer as compact JSON text with ascending keys (no line feed), as
    // the bridge writes it. The tool list is serialised once per process.
    std::optional<std::string> reply(const Json& message);

    // Marks the assistant as disconnected in the presence record.
    void close();

    // A tool the program adds after the catalogue's ten, listed after them and
    // validated against its schema like them, or by `validate` when it has one
    // (raising NativeError with the validation message, as validateJSON does).
    // The handler gets validated arguments and returns the tool's result
    // record; what it raises becomes a failed tool result.
    struct AddedTool {
        MCPTool tool;
        std::function<Record(const Json& arguments)> handler;
        std::function<void(const Json& arguments)> validate;
    };
    void addTool(AddedTool tool);

    const BusinessStore& business() const noexcept { return m_business; }
    const std::string& session() const noexcept { return m_session; }
    bool initialized() const noexcept { return m_initialized; }

private:
    // A reply record. For `tools/list` and `tools/call` the record holds only
    // `jsonrpc` and `id`; the result is the shared tool list, or the tool's text.
    struct ToolText {
        std::string text;
        bool failed = false;
    };
    struct Answer {
        Record record;
        bool toolList = false;
        std::optional<ToolText> tool;
    };
    static Answer plain(Record reply);
    std::optional<Answer> answer(const Json& message);
    Record initialize(const Json& params);
    ToolText callTool(const Json& params);
    Record runTool(const std::string& name, const Json& arguments);
    void presence(bool connected) noexcept;

    // The catalogue's list plus the added tools, serialised once.
    const Json& tools() const;
    const std::string& toolsText() const;

    BusinessStore m_business;
    std::vector<AddedTool> m_added;
    mutable std::optional<Json> m_tools;
    mutable std::optional<std::string> m_toolsText;
    std::string m_executable;
    std::string m_session;
    bool m_initialized = false;
    Clock m_clock;
    // What the presence record last said, and when it was written.
    std::optional<bool> m_presenceConnected;
    std::chrono::steady_clock::time_point m_presenceWritten;
};

} // namespace corvantile
