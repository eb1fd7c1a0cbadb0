// CorvantileBridge: the assistant's MCP server for one customer workspace, and
// the installer of application updates.

#include <csignal>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "bridge/SearchHistory.h"
#include "core/assistant/AssistantMessages.h"
#include "core/assistant/MCPServer.h"
#include "core/assistant/StdioServer.h"
#include "core/foundation/NativeError.h"
#include "core/products/MacUpdates.h"

namespace {

// The one line the bridge ever writes to standard error; a failure to write it
// changes nothing.
int fail(std::string_view message)
{
    std::string line(message);
    line.push_back('\n');
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    return 1;
}

int serve(const std::string& executable, const std::string& workspace)
{
    std::optional<corvantile::MCPServer> server;
    try {
        server.emplace(workspace, executable);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    // History search is an option of the user's: without a data folder, or
    // with an unreadable one, the bridge simply goes without it.
    try {
        if (auto data = corvantile::bridgeDataFolder()) {
            if (auto tool = corvantile::searchHistoryTool(*data, server->business().workspace())) {
                server->addTool(std::move(*tool));
            }
        }
    } catch (const std::exception&) {
    }
    try {
        corvantile::serveStdio(*server, STDIN_FILENO, STDOUT_FILENO);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    return 0;
}

// Update mode: install the update the plan describes; the installer restores
// the previous application itself when the replacement fails.
int installUpdate(const std::string& plan)
{
    try {
        corvantile::MacUpdates::install(plan);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A closed standard output must surface as a write error, not end the process
    // before the session is marked as disconnected.
    std::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string> arguments(argv, argv + argc);
    const corvantile::BridgeCommand command = corvantile::parseBridgeCommand(arguments);
    switch (command.mode) {
    case corvantile::BridgeCommand::Mode::server:
        return serve(arguments[0], command.path);
    case corvantile::BridgeCommand::Mode::installUpdate:
        return installUpdate(command.path);
    case corvantile::BridgeCommand::Mode::invalid:
        break;
    }
    return fail(corvantile::messages::kBadArguments);
}
