#pragma once

#include <cstdint>
#include <string>

#include "core/foundation/Records.h"

namespace corvantile {

// One inbox note as the screens list it. The stored file holds two more members,
// `Proposal` and `Receipt`, which only the business store reads.
struct CustomerNote {
    std::int64_t Schema = 1;
    std::int64_t Revision = 1;
    std::string Id;
    std::string Text;
    std::string CreatedAt;
    std::string UpdatedAt;
    std::string Status;
    std::string Clarification;
    std::string LastError;
    std::string DecisionFeedback;

    // All ten members must be present with their types; extra members are
    // ignored. A missing or mistyped member raises NativeError naming it.
    static CustomerNote decode(const Json& record);

    // The ten members as a record (without `Proposal` and `Receipt`).
    Record record() const;

    bool operator==(const CustomerNote&) const = default;
};

// Where notes live inside a workspace.
inline constexpr const char* kNotesFolder = ".corvantile/customer-inbox/notes";

// Notes are read with this limit everywhere (24 MiB).
inline constexpr std::uint64_t kNoteReadLimit = 25165824;

} // namespace corvantile
