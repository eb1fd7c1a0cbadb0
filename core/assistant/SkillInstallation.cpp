/*
 * Carries out the skill installation in a fixed order. It checks the shipped manifest, reads and
 * digest-checks every payload file into memory, hashes the current skill folder and stops if that
 * folder already matches. Otherwise it consults the install record to decide whether replacing the
 * folder needs consent, writes a staged copy, moves the old folder to a uniquely named backup,
 * renames the staged copy into place, and only then rewrites the record. hashes supplies the
 * digest maps that every comparison along the way uses.
 */
#include "core/assistant/SkillInstallation.h"

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/assistant/AssistantMessages.h"
#include "core/foundation/Digest.h"
#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Stamp.h"
#include "core/foundation/SystemError.h"
#include "core/foundation/UniqueFd.h"

namespace corvantile {

namespace {

// At most 2000 files per skill folder, 2 MiB per skill file read, and 512 KiB for the manifest and
// the install record.
constexpr std::size_t kMostFiles = 2000;
constexpr std::uint64_t kFileLimit = 2097152;
constexpr std::uint64_t kRecordLimit = 524288;

using DigestMap = std::map<std::string, std::string>;

// Reads through a plain path rather than a store. Reads interrupted by a signal are retried, and
// the size limit is checked after each chunk, so an oversized file fails once it passes 512 KiB
// instead of being read to its end.
Bytes readWholeFile(const std::filesystem::path& file)
{
    const std::string what = file.string();
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        throwErrno(what);
    }
    Bytes bytes;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno(what);
        }
        if (n == 0) {
            return bytes;
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
        // The manifest is small; anything this large is not one.
        require(bytes.size() <= kRecordLimit, messages::kFileTooLarge);
    }
}

// As a Json object, the map can be compared directly with the manifest's Files object; the two are
// equal only with the same paths and the same digest texts.
Json digestJson(const DigestMap& map)
{
    Json object = Json::object();
    for (const auto& [path, digest] : map) {
        object[path] = digest;
    }
    return object;
}

// Every entry below a folder, depth first, links reported and never followed.
void listTree(const StoreDirectory& folder, const std::string& prefix, std::vector<std::pair<std::string, FileType>>& out)
{
    for (const auto& entry : folder.entries()) {
        const std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
        out.emplace_back(relative, entry.type);
        if (entry.type == FileType::directory) {
            std::optional<StoreDirectory> child = folder.child(entry.name);
            if (child) {
                listTree(*child, relative, out);
            }
        }
    }
}

} // namespace

SkillInstallation::SkillInstallation(LocalStore data, std::filesystem::path payload, const std::filesystem::path& home)
    : SkillInstallation(std::move(data), std::move(payload), home, Place{})
{
}

SkillInstallation::SkillInstallation(
    LocalStore data, std::filesystem::path payload, const std::filesystem::path& home, Place place)
    : m_data(std::move(data)), m_payload(std::move(payload)), m_home(home), m_place(std::move(place))
{
}

// Filesystem errors while listing become the skill's own unreadable message. Directories are
// walked, but only regular files enter the map, so an empty folder hashes to an empty map. The
// count is checked before each entry, so a folder with 2000 files fails as soon as any further
// entry is reached.
std::map<std::string, std::string> SkillInstallation::hashes(const std::filesystem::path& folder) const
{
    const LocalStore store(folder);
    std::vector<std::pair<std::string, FileType>> entries;
    try {
        std::optional<StoreDirectory> root = store.directory("");
        require(root.has_value(), messages::kSkillUnreadable);
        listTree(*root, "", entries);
    } catch (const std::system_error&) {
        throw NativeError(messages::kSkillUnreadable);
    }
    DigestMap map;
    for (const auto& [relative, listedType] : entries) {
        require(map.size() < kMostFiles, messages::kSkillTooManyFiles);
        // The store refuses a link at the end of a path with its own sentence; a
        // link the listing found is the skill's own refusal.
        require(listedType != FileType::symlink, messages::kSkillHasLink);
        store.path(relative, false);
        std::optional<FileAttributes> attributes = store.attributes(relative);
        // The entry vanished between the listing and the lookup, and is reported as a missing file
        // under its full path.
        if (!attributes) {
            throwErrno(ENOENT, (store.root() / relative).string());
        }
        // Checked again at lookup time, since the entry could have been replaced by a link after
        // the listing.
        require(attributes->type != FileType::symlink, messages::kSkillHasLink);
        if (attributes->type == FileType::regular) {
            map[relative] = sha256(store.read(relative, kFileLimit));
        }
    }
    return map;
}

void SkillInstallation::install(bool allowBackup) const
{
    const Record manifest = jsonRecord(readWholeFile(m_payload / kManifestFile));
    auto files = manifest.find("Files");
    // The manifest must name this build's Version and hold a non-empty Files object whose every
    // value is a string; otherwise nothing is read or written.
    bool complete = files != manifest.end() && files->is_object() && !files->empty() && string(manifest, "Version") == kVersion;
    if (complete) {
        for (const auto& [path, digest] : files->items()) {
            complete = complete && digest.is_string();
        }
    }
    require(complete, messages::kSkillPayloadIncomplete);
    const Json& expected = *files;

    // Every payload file is proven before anything is written.
    const LocalStore payload(m_payload / kSkillFolder);
    std::vector<std::pair<std::string, Bytes>> contents;
    for (const auto& [path, digest] : expected.items()) {
        Bytes bytes = payload.read(path, kFileLimit);
        require(sha256(bytes) == digest.get<std::string>(), messages::kSkillPayloadCorrupt);
        contents.emplace_back(path, std::move(bytes));
    }

    const std::filesystem::path target = m_home.path(m_place.target, true);
    const bool existed = m_home.exists(m_place.target);
    const DigestMap current = existed ? hashes(target) : DigestMap{};
    // Same paths and digests as the manifest: the skill is already installed, so neither the
    // folder nor the record is touched.
    if (digestJson(current) == expected) {
        return;
    }

    if (existed) {
        std::optional<Record> record;
        try {
            record = jsonRecord(m_data.read(m_place.record, kRecordLimit));
        } catch (...) {
            // no usable record: nothing is known to be ours
        }
        // The folder counts as ours only when the record's Files equals its current digests. A
        // missing or unreadable record, or any file the user edited, added or removed, makes it
        // foreign; replacing it then needs allowBackup, otherwise the needs-consent error is
        // raised.
        const bool ours = record && record->contains("Files") && (*record)["Files"] == digestJson(current);
        require(ours || allowBackup, messages::kSkillCustomized, NativeError::Reason::needsConsent);
    }

    // A fresh identifier keeps this run's staging and backup folders apart from any left behind by
    // earlier runs.
    const std::string id = uuid();
    const std::string stage = m_place.backups + "/stage-" + id;
    const std::string previous = m_place.backups + "/previous-" + id;
    m_home.path(stage + "/placeholder", true); // creates the staging folder and its parents
    for (const auto& [path, bytes] : contents) {
        m_home.preserve(stage + "/" + path, bytes);
    }
    // Re-hashing the staged tree catches a file not written as it was read, and any file that
    // should not be there.
    require(digestJson(hashes(m_home.path(stage))) == expected, messages::kSkillStagingIncomplete);

    if (existed) {
        // Hashing the target again right before the move stops the installation if it changed
        // since the first comparison, before anything is moved.
        require(hashes(target) == current, messages::kSkillChanged);
        m_home.rename(m_place.target, previous, false);
        require(hashes(m_home.path(previous)) == current, messages::kSkillBackupChanged);
    }

    try {
        m_home.rename(stage, m_place.target, false);
    } catch (...) {
        // The old skill is put back only when no folder stands at the target; the original error
        // is rethrown either way.
        if (existed && !m_home.exists(m_place.target)) {
            try {
                m_home.rename(previous, m_place.target, false);
            } catch (...) {
                // the previous skill stays in its backup folder
            }
        }
        throw;
    }

    // The record is written last, so a failed installation leaves the previous record in place.
    // Backup stays empty when no skill existed before.
    m_data.write(m_place.record, jsonData(Record{
        {"Version", kVersion},
        {"Files", expected},
        {"Target", target.string()},
        {"Backup", existed ? m_home.path(previous).string() : std::string()},
        {"At", stamp()},
        {"AssistantSessionCheck", "not_run"},
    }));
}

} // namespace corvantile
