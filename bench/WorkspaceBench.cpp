/*
 * Times CustomerWorkspace::notes() on a temporary workspace whose inbox holds 3000 saved notes;
 * the files are written once before the loop, so each iteration measures only the listing.
 */
#include <benchmark/benchmark.h>

#include "core/foundation/Digest.h"
#include "core/foundation/Records.h"
#include "core/foundation/Stamp.h"
#include "core/workspace/CustomerWorkspace.h"
#include "tests/support/TempDir.h"

using namespace corvantile;

// notes() over 3000 note files: at most 500 are decoded, all 3000 are looked at.
static void CustomerWorkspaceNotes(benchmark::State& state)
{
    testing::TempDir dir;
    auto notesDir = dir.path() / ".corvantile/customer-inbox/notes";
    for (int i = 0; i < 3000; ++i) {
        std::string id = uuid();
        Record note {{"Schema", 1}, {"Revision", 1}, {"Id", id}, {"Text", "客户询价 " + std::to_string(i)},
            {"CreatedAt", stamp()}, {"UpdatedAt", stamp()}, {"Status", "saved"}, {"Clarification", ""},
            {"LastError", ""}, {"DecisionFeedback", ""}, {"Proposal", nullptr}, {"Receipt", nullptr}};
        // Each note is stored under its own fresh id as the file name, so the 3000 files never
        // collide.
        testing::writeFile(notesDir / (id + ".json"), jsonData(note));
    }
    CustomerWorkspace workspace(dir.path());
    for (auto _ : state) {
        auto notes = workspace.notes();
        // Keeps the listed notes in use so the call is not optimised away.
        benchmark::DoNotOptimize(notes);
    }
}
BENCHMARK(CustomerWorkspaceNotes)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
