/*
 * Builds the search_history tool that the bridge may add to its MCP server, and finds the data
 * folder the tool reads from. searchHistoryTool offers the tool only when that folder exists and
 * the search switch is on. The tool carries the schema, validateArguments and a handler that
 * checks the switch again, opens the workspace's index read-only on each call and returns its hits
 * as views. Validation runs the shared schema check on everything but limit, then checks limit by
 * itself.
 */
#include "bridge/SearchHistory.h"

#include <cstdlib>

#include "core/assistant/AssistantMessages.h"
#include "core/business/SearchIndex.h"
#include "core/foundation/NativeError.h"

namespace corvantile {

namespace {

constexpr const char* kToolName = "search_history";
constexpr const char* kDescription =
    "按原文搜索历史动态、客户档案和工单，返回类别、客户、日期、摘录和编号；摘录仅供定位，引用前请读取原记录核对。";
constexpr std::int64_t kQueryLength = 200;
constexpr std::int64_t kMaxLimit = 50;

// Query is text of at most 200 characters and at least 1; limit is an integer from 1 to 50,
// default 20; only query is required.
Record schema()
{
    Record query = textSchema(kQueryLength);
    query["minLength"] = 1;
    const Record limit{{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxLimit}, {"default", 20}};
    return objectSchema(Record{{"query", query}, {"limit", limit}}, std::vector<std::string>{"query"});
}

// The query and the members as the schema says; the limit in its own words,
// not those of the catalogue's whole numbers (which are revisions).
void validateArguments(const Json& arguments)
{
    // A copy without limit, so the shared check sees only query and any unknown members, while the
    // original keeps limit for the range test below.
    Json others = arguments;
    if (others.is_object()) {
        others.erase("limit");
    }
    validateJSON(others, schema());
    if (auto given = arguments.find("limit"); given != arguments.end()) {
        // A non-number, or a number integralValue cannot read as a whole number, becomes 0 and
        // fails: 0, 51 and "20" are refused, while 50 passes.
        const std::int64_t limit = given->is_number() ? integralValue(*given).value_or(0) : 0;
        require(limit >= 1 && limit <= kMaxLimit, messages::kSearchLimitInvalid);
    }
}

} // namespace

std::optional<std::filesystem::path> bridgeDataFolder()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
        return std::filesystem::path(xdg) / "Corvantile";
    }
    const char* home = std::getenv("HOME");
    if (home && *home && std::filesystem::path(home).is_absolute()) {
        return std::filesystem::path(home) / ".local" / "share" / "Corvantile";
    }
    return std::nullopt;
}

std::optional<MCPServer::AddedTool> searchHistoryTool(const std::filesystem::path& dataFolder, const std::string& workspace)
{
    std::error_code missing;
    if (!std::filesystem::is_directory(dataFolder, missing)) {
        return std::nullopt;
    }
    LocalStore data(dataFolder);
    // Checked again in each call below, since the switch can be turned off while the bridge runs.
    if (!assistantSearchAllowed(data)) {
        return std::nullopt;
    }
    MCPServer::AddedTool tool;
    tool.tool = MCPTool{kToolName, kDescription, schema()};
    tool.validate = validateArguments;
    tool.handler = [data, workspace](const Json& arguments) -> Record {
        if (!assistantSearchAllowed(data)) {
            throw NativeError(messages::kUnknownTool);
        }
        std::size_t limit = SearchIndex::kDefaultLimit;
        if (auto given = arguments.find("limit"); given != arguments.end()) {
            limit = static_cast<std::size_t>(integralValue(*given).value_or(SearchIndex::kDefaultLimit));
        }
        const std::string query = arguments["query"].get<std::string>();
        auto index = SearchIndex::openReadOnly(data, workspace);
        if (!index) {
            throw NativeError(messages::kSearchIndexMissing);
        }
        Json hits = Json::array();
        for (const auto& hit : index->search(query, limit)) {
            hits.push_back(SearchIndex::view(hit));
        }
        return Record{{"workspace", workspace}, {"query", query}, {"hits", std::move(hits)}};
    };
    return tool;
}

} // namespace corvantile
