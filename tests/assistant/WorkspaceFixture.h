#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/foundation/Digest.h"
#include "core/foundation/Records.h"
#include "core/foundation/Text.h"
#include "tests/support/TempDir.h"

// Small customer workspaces written straight to disk, so tests and benchmarks
// of the bridge do not depend on the store's own writers.
namespace corvantile::testing {

// A customer folder `relative` (with `/`) holding a log, a state card, an
// overview and, when `profile` is not empty, a profile with that text.
inline void writeCustomer(const std::filesystem::path& root, const std::string& relative, const std::string& profile = "",
    const std::string& log = "# 开发日志\n")
{
    const auto folder = root / relative;
    writeFile(folder / "01-开发日志.md", log);
    writeFile(folder / "05-状态卡.md", "# 状态卡\n");
    writeFile(folder / "00-客户总览.md", "# 客户总览\n");
    if (!profile.empty()) {
        writeFile(folder / "00-客户档案.md", profile);
    }
}

// The identifier the store gives the customer folder `relative` (with `\`).
inline std::string customerID(const std::string& relative)
{
    return sha256(lowercased(relative)).substr(0, 24);
}

// A note record file as the store writes it; `sequence` orders `UpdatedAt`.
inline std::string writeNote(const std::filesystem::path& root, int sequence, const std::string& status = "saved",
    const std::string& text = "客户来信询问报价")
{
    char id[33];
    std::snprintf(id, sizeof id, "%032x", sequence + 1);
    char when[32];
    std::snprintf(when, sizeof when, "2025-01-01T00:%02d:%02d.000Z", (sequence / 60) % 60, sequence % 60);
    Json note{{"Schema", 1}, {"Revision", 1}, {"Id", id}, {"Text", text}, {"CreatedAt", when}, {"UpdatedAt", when},
        {"Status", status}, {"Clarification", ""}, {"LastError", ""}, {"DecisionFeedback", ""}, {"Proposal", nullptr},
        {"Receipt", nullptr}};
    writeFile(root / ".corvantile/customer-inbox/notes" / (std::string(id) + ".json"), jsonData(note));
    return id;
}

} // namespace corvantile::testing
