#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/foundation/LocalStore.h"
#include "core/workspace/CustomerNote.h"

namespace corvantile {

// A customer workspace folder: customer sub-folders with Markdown files, and the
// business records under `.corvantile/`. Listing and saving notes take no lock:
// a new note has a fresh identifier and is created exclusively.
class CustomerWorkspace {
public:
    // Raises "请选择已有的具体客户工作区" unless `root` names an existing folder
    // other than "/".
    explicit CustomerWorkspace(const std::filesystem::path& root);

    const LocalStore& store() const noexcept { return m_store; }

    // At most the 500 most recently modified note files, newest `UpdatedAt` first.
    std::vector<CustomerNote> notes() const;

    // Cleans and stores a new note with status "saved".
    CustomerNote save(std::string_view text) const;

private:
    LocalStore m_store;
};

} // namespace corvantile
