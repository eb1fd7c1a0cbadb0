#pragma once

#include <filesystem>
#include <optional>

#include "core/assistant/MCPServer.h"

namespace corvantile {

// The data folder as the desktop program uses it: $XDG_DATA_HOME/Corvantile
// when that is an absolute path, else ~/.local/share/Corvantile; nullopt
// without a home folder.
std::optional<std::filesystem::path> bridgeDataFolder();

// `search_history`, offered only while the user allows the assistant to search
// ("允许助手搜索历史"); nullopt otherwise. Each call reads the workspace's
// index in `dataFolder` read-only and answers "搜索索引尚未建立" when there is
// none; a switch turned off meanwhile answers "工具不存在".
std::optional<MCPServer::AddedTool> searchHistoryTool(const std::filesystem::path& dataFolder, const std::string& workspace);

} // namespace corvantile
