/*
 * Checks that the JSON examples in the shipped skill's reference documents still fit the MCP tool
 * schemas and are accepted by BusinessStore as they stand. examples pulls each fenced json block
 * out of a reference file, and schemaOf looks up a tool's input schema in the mcpTools catalogue.
 * The test validates the proposal and decision examples, then submits them to a store built over a
 * temporary workspace holding one customer and one note.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/assistant/MCPTool.h"
#include "core/business/BusinessStore.h"
#include "tests/assistant/WorkspaceFixture.h"
#include "tests/support/TempDir.h"

namespace corvantile {
namespace {

using testing::readFile;
using testing::TempDir;

// The ```json blocks of a reference file of the shipped skill.
std::vector<Json> examples(const std::string& relative)
{
    // The directory comes from CORVANTILE_SKILL_DIR, so the test reads the skill files as shipped
    // rather than copies.
    const std::string text = readFile(std::filesystem::path(std::getenv("CORVANTILE_SKILL_DIR")) / relative);
    std::vector<Json> blocks;
    std::size_t at = 0;
    while ((at = text.find("```json\n", at)) != std::string::npos) {
        // 8 is the length of the opening fence "```json\n", so parsing starts right after its
        // newline.
        at += 8;
        std::size_t end = text.find("```", at);
        blocks.push_back(Json::parse(text.substr(at, end - at)));
        // Skipping the three closing backticks makes the next search start after this block.
        at = end + 3;
    }
    return blocks;
}

// Returns a reference into the catalogue and throws with the tool name when nothing matches.
const Json& schemaOf(const std::string& name)
{
    for (const auto& tool : mcpTools()) {
        if (tool.name == name) {
            return tool.schema;
        }
    }
    throw std::runtime_error(name);
}

// The worked examples the skill teaches must be accepted as they are, apart
// from the note and the fingerprint of the files, which belong to one workspace.
TEST(CompatibilitySkillTest, WorkedExamplesPassTheStore)
{
    TempDir dir;
    testing::writeCustomer(dir.path(), "客户/Hamburg Sinks GmbH", "# 客户档案\n汉堡\n");
    const std::string note = testing::writeNote(dir.path(), 1);
    BusinessStore business(dir.path());
    // The context supplies the ContextVersion, which the examples cannot know in advance.
    const Record context = business.context(testing::customerID("客户\\Hamburg Sinks GmbH"));

    std::vector<Json> proposal = examples("references/proposal-format.md");
    ASSERT_EQ(proposal.size(), 1u);
    Json arguments = proposal[0];
    validateJSON(arguments, schemaOf("submit_note_proposal"));
    // The example's CustomerId must already match the fixture customer; only ContextVersion is
    // replaced with the live value.
    EXPECT_EQ(arguments["proposal"]["Events"][0]["CustomerId"], context["Customer"]["Id"]);
    arguments["proposal"]["Events"][0]["ContextVersion"] = context["ContextVersion"];
    Record saved = business.propose(note, arguments["revision"].get<std::int64_t>(), arguments["proposal"]);
    EXPECT_EQ(saved["Status"], "proposed");

    std::vector<Json> decision = examples("references/decision-request-format.md");
    ASSERT_EQ(decision.size(), 2u);
    Json request = decision[0];
    validateJSON(request, schemaOf("submit_decision_request"));
    request["request"]["ContextVersion"] = context["ContextVersion"];
    Record ticket = business.submitDecision(request["request"]);
    EXPECT_EQ(ticket["Status"], "pending");
    EXPECT_EQ(ticket["Id"], request["request"]["RequestId"]);

    Json report = decision[1];
    // The example's lease token is replaced with 64 characters, the longest leaseToken the schema
    // allows.
    report["leaseToken"] = std::string(64, 'a');
    validateJSON(report, schemaOf("report_decision_result"));
}

} // namespace
} // namespace corvantile
