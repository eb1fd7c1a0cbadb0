/*
 * Creates a workspace by copying a template tree into a hidden staging folder inside the parent,
 * writing an install record there, and renaming the staging folder to a new name only at the end.
 */
#include "core/workspace/WorkspaceSetup.h"

#include <algorithm>
#include <cerrno>
#include <functional>

#include "core/foundation/Build.h"
#include "core/foundation/Digest.h"
#include "core/foundation/LocalStore.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Stamp.h"
#include "core/workspace/Messages.h"

namespace corvantile {

namespace {

// Per-file read limit for template files: 2097152 bytes, that is 2 × 1024 × 1024.
constexpr std::uint64_t kTemplateFileLimit = 2097152;

void copyTree(const LocalStore& from, const LocalStore& to, const std::string& folder)
{
    auto entries = from.list(folder);
    // When list() gives no entries, nothing is copied and no error is raised.
    if (!entries) {
        return;
    }
    // Sorted so that the copy order (and so which file a failure stops at) is stable.
    std::sort(entries->begin(), entries->end(), [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
    for (const auto& entry : *entries) {
        std::string relative = folder.empty() ? entry.name : folder + "/" + entry.name;
        from.path(relative, false);
        auto attributes = from.attributes(relative);
        // An entry that vanished between listing and lookup fails with ENOENT and its full path.
        if (!attributes) {
            throwErrno(ENOENT, (from.root() / relative).string());
        }
        if (attributes->type == FileType::symlink) {
            throw NativeError(messages::kTemplateHasLink);
        }
        // Regular files are copied, folders recursed into, and any other type is skipped.
        if (attributes->type == FileType::regular) {
            to.preserve(relative, from.read(relative, kTemplateFileLimit));
        } else if (attributes->type == FileType::directory) {
            copyTree(from, to, relative);
        }
    }
}

} // namespace

std::filesystem::path WorkspaceSetup::create(const std::filesystem::path& parent, const std::filesystem::path& templates)
{
    LocalStore parentStore(parent);
    const std::string name = "外贸客户开发工作台-" + uuid().substr(0, 8);
    parentStore.path(name, false);
    // An existing folder of that name stops creation before anything is made.
    if (parentStore.attributes(name)) {
        throw NativeError(messages::kWorkspaceExists);
    }
    // The staging name uses the full uuid, the final name only its first eight characters.
    const std::string staging = ".corvantile-new-" + uuid();
    parentStore.path(staging, false);
    parentStore.createDirectory(staging);

    LocalStore stagingStore(parentStore.root() / staging);
    LocalStore templateStore(templates);
    copyTree(templateStore, stagingStore, "");

    Record install {
        {"Version", build::kMacVersion},
        {"At", stamp()},
        {"AssistantSessionCheck", "not_run"},
        {"RealModelAcceptance", "not_run"},
    };
    stagingStore.write("04-部署记录/native-install.json", jsonData(install));
    // Never onto an existing name: a folder that appeared meanwhile stays untouched.
    parentStore.rename(staging, name, false);
    return parentStore.root() / name;
}

} // namespace corvantile
