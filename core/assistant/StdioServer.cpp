#include "core/assistant/StdioServer.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "core/assistant/AssistantMessages.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/SystemError.h"

namespace corvantile {

namespace {

// Deeper nesting than any real message needs. Copying or serialising a value
// recurses once per level, so a line of half a megabyte of brackets must not
// reach the parser's output.
constexpr std::size_t kDeepestNesting = 512;

bool nestedTooDeep(std::string_view line)
{
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kDeepestNesting) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::string serialise(const Json& reply)
{
    std::string text = reply.dump(-1, ' ', false, Json::error_handler_t::strict);
    text.push_back('\n');
    return text;
}

const std::string& parseErrorLine()
{
    static const std::string line = serialise(Record{
        {"jsonrpc", "2.0"},
        {"id", nullptr},
        {"error", Record{{"code", -32700}, {"message", messages::kParseFailed}}},
    });
    return line;
}

// The assistant may hand over standard streams in non-blocking mode; the bridge
// still reads and writes as if they blocked instead of failing on "try again".
void awaitReady(int descriptor, short events, const char* what)
{
    pollfd ready{descriptor, events, 0};
    while (::poll(&ready, 1, -1) < 0) {
        if (errno != EINTR) {
            throwErrno(what);
        }
    }
}

bool wouldBlock() noexcept
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

void writeAll(int output, std::string_view data)
{
    while (!data.empty()) {
        ssize_t written = ::write(output, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (wouldBlock()) {
                awaitReady(output, POLLOUT, "stdout");
                continue;
            }
            throwErrno("stdout");
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace


std::string replyLine(MCPServer& server, std::string_view line)
{
    if (line.empty()) {
        return {};
    }
    Json message;
    try {
        // No JSON text holds a raw NUL byte, but the parser takes one for the end
        // of its input and would accept whatever came before it.
        if (line.find('\0') != std::string_view::npos || nestedTooDeep(line)) {
            return parseErrorLine();
        }
        message = jsonRecord(line);
    } catch (const std::exception&) {
        return parseErrorLine();
    }
    std::optional<std::string> reply = server.reply(message);
    if (!reply) {
        return {};
    }
    reply->push_back('\n');
    return std::move(*reply);
}

void serveStdio(MCPServer& server, int input, int output)
{
    try {
        LineFramer framer;
        char chunk[LineFramer::kReadChunk];
        for (;;) {
            ssize_t count = ::read(input, chunk, sizeof chunk);
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (wouldBlock()) {
                    awaitReady(input, POLLIN, "stdin");
                    continue;
                }
                throwErrno("stdin");
            }
            if (count == 0) {
                break; // bytes still waiting without a line feed are dropped
            }
            framer.feed(std::string_view(chunk, static_cast<std::size_t>(count)), [&](std::string_view line) {
                std::string reply = replyLine(server, line);
                if (!reply.empty()) {
                    writeAll(output, reply);
                }
            });
        }
    } catch (...) {
        server.close();
        throw;
    }
    server.close();
}

BridgeCommand parseBridgeCommand(const std::vector<std::string>& arguments)
{
    BridgeCommand command;
    if (arguments.size() == 4 && arguments[1] == "--customer-inbox-mcp" && arguments[2] == "--workspace") {
        command.mode = BridgeCommand::Mode::server;
        command.path = arguments[3];
    } else if (arguments.size() == 3 && arguments[1] == "--install-update") {
        command.mode = BridgeCommand::Mode::installUpdate;
        command.path = arguments[2];
    }
    return command;
}

} // namespace corvantile
