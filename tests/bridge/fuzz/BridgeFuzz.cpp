// Feeds arbitrary byte streams through the bridge's line framing and MCP session
// on a scratch workspace. Every input must be answered or refused without a
// crash, a leak or undefined behaviour.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#include "core/assistant/MCPServer.h"
#include "core/assistant/StdioServer.h"
#include "core/foundation/NativeError.h"
#include "tests/assistant/WorkspaceFixture.h"

namespace {

const std::filesystem::path& scratchWorkspace()
{
    static const std::filesystem::path root = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvantile-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::abort();
        }
        std::filesystem::path folder = std::filesystem::canonical(pattern);
        corvantile::testing::writeCustomer(folder, "Acme", "# 档案\nHamburg\n");
        for (int i = 0; i < 3; ++i) {
            corvantile::testing::writeNote(folder, i);
        }
        return folder;
    }();
    return root;
}

constexpr std::string_view kInitialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize"})" "\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    corvantile::MCPServer server(scratchWorkspace(), "fuzz");
    corvantile::LineFramer framer;
    // The first byte picks a session that is already initialised (so tool calls
    // are reached quickly) and the size of the reads the input arrives in.
    const std::uint8_t control = data[0];
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string replies;
    auto answer = [&](std::string_view line) { replies += corvantile::replyLine(server, line); };
    try {
        if (control & 1) {
            framer.feed(kInitialize, answer);
        }
        const std::size_t chunk = 1 + (control >> 1) % corvantile::LineFramer::kReadChunk;
        while (!input.empty()) {
            std::size_t take = std::min(chunk, input.size());
            framer.feed(input.substr(0, take), answer);
            input.remove_prefix(take);
        }
    } catch (const corvantile::NativeError&) {
        // an over-long message ends the session, as it ends the bridge
    }
    server.close();
    return 0;
}
