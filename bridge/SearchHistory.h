#pragma once

#include <filesystem>
#include <optional>

#include "core/assistant/MCPServer.h"

namespace corvantile {

namespace messages {
inline constexpr const char* kSearchLimitInvalid = "参数limit应为1到50的整数";
} // namespace messages

// The data folder as the desktop program uses it: $XDG_DATA_HOME/Corvantile
// when that is an absolute path, else ~/.local/share/Corvantile; nullopt
// without a home folder.
std::optional<std::filesystem::path> bridgeDataFolder();

// `search_history`, offered only while the user allows the assistant to search
// ("允许助手搜索历史"); nullopt otherwise. Each call reads the workspace's
// index in `dataFolder` read-only and answers "搜索索引尚未建立" when there is
// none and "搜索索引正在重建，请稍后重试" while it cannot be trusted; a switch
// turned off meanwhile answers "工具不存在". A `limit` outside 1 to 50 is
// refused in its own words ("参数limit应为1到50的整数").
std::optional<MCPServer::AddedTool> searchHistoryTool(const std::filesystem::path& dataFolder, const std::string& workspace);

} // namespace corvantile
