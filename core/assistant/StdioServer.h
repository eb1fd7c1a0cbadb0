#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/assistant/LineFramer.h"
#include "core/assistant/MCPServer.h"

namespace corvantile {

// The reply to one input line as compact JSON text with ascending keys and a
// final line feed, or the empty string when the line gets no reply (an empty
// line, a notification). A line that is not a JSON object gets the parse-error
// reply. Raises only when the reply cannot be serialised.
std::string replyLine(MCPServer& server, std::string_view line);

// Serves the session over two descriptors until the input ends: reads in chunks
// of 4096 bytes, answers each line, writes each reply whole and unbuffered.
// Descriptors left in non-blocking mode are waited on as if they blocked.
// Returns at the end of input; raises on a read or write error or an over-long
// message. The session is closed in every case before this returns or raises.
void serveStdio(MCPServer& server, int input, int output);

// What the bridge program was asked to do.
struct BridgeCommand {
    enum class Mode { invalid, server, installUpdate };
    Mode mode = Mode::invalid;
    std::string path; // the workspace folder or the update plan
};

// Reads the argument list (program path first). Only the exact shapes
// `--customer-inbox-mcp --workspace <dir>` and `--install-update <plan>` are
// accepted; anything else is `invalid`.
BridgeCommand parseBridgeCommand(const std::vector<std::string>& arguments);

} // namespace corvantile
