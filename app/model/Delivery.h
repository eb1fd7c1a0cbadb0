#pragma once

#include <QString>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace corvantile {

class LocalStore;

// What a delivery of a package (a product, or an application update) left:
// where it is, the instructions that go with it, and the damaged earlier
// files of the same name it set aside under new names.
struct Delivery {
    std::filesystem::path location;
    std::string instructions;
    std::vector<std::string> setAside;
};

// Earlier files named `file` in `folder` that were set aside because their bytes had changed.
std::set<std::string> damagedNames(const LocalStore& store, const std::string& folder, const std::string& file);

// Runs a delivery and returns which earlier files of its name it set aside meanwhile.
template <class Deliver>
std::vector<std::string> settingAside(
    const LocalStore* store, const std::string& folder, const std::string& file, Deliver deliver)
{
    const auto before = store ? damagedNames(*store, folder, file) : std::set<std::string> {};
    deliver();
    std::vector<std::string> added;
    if (store) {
        for (const auto& name : damagedNames(*store, folder, file)) {
            if (!before.contains(name)) {
                added.push_back(name);
            }
        }
    }
    return added;
}

// " 原有文件与校验值不符，已保留为 <name>。" for each file the delivery set aside.
QString damagedKept(const Delivery& delivery);

// Owner-only permissions with execution on a file of the store, without
// following a link at its name. Raises.
void makeOwnerExecutable(const std::filesystem::path& file);

} // namespace corvantile
