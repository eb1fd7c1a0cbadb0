// Splitting long customer files into yearly volumes.
//
// Every archive adds a block at the top of a customer's log, state card and
// overview, so over the years those files outgrow what the context may hold.
// A split moves the older archive blocks of each file into volumes
// `<name>-<year>.md` beside it (by the year of the block's entry) and leaves
// one pointer line per volume at the end of the file. The user's own text
// outside the blocks never moves.
//
// A split is a transaction like an archive, through transact() and the same
// guarded writes, but it belongs to no note. Its receipts therefore live in
// their own folder (kVolumeReceipts): the archive recovery reads every
// receipt's note, and an older version, which knows nothing of splits, would
// fail on a receipt without one, or restore a volume that did not exist as if
// it had. A split receipt also carries what archive receipts never need: a
// write entry with `Existed` false is a volume that was absent before (its
// `BeforeHash` is empty), and one with an empty `AfterHash` takes the file
// away (the undo of a new volume). Older versions never open this folder, so
// the archive receipts they read keep exactly their old form.
#include "core/business/BusinessStore.h"

#include <algorithm>
#include <set>

#include "core/business/BusinessMessages.h"
#include "core/business/ReceiptCodec.h"
#include "core/foundation/Digest.h"
#include "core/foundation/FaultPoint.h"
#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

constexpr std::uint64_t kCustomerFileLimit = 2097152;
constexpr std::uint64_t kArchiveTotalLimit = 8388608;
constexpr std::uint64_t kReceiptLimit = 25165824;
constexpr std::int64_t kDueUnits = 60000;
constexpr std::uint64_t kDueBytes = 1048576;
// What a split leaves in the context: half of the 100,000 units it may hold.
constexpr std::int64_t kKeptUnits = 50000;
constexpr const char* kSettledList = "settled.txt";
constexpr std::uint64_t kSettledListLimit = 4194304;

constexpr std::string_view kStart = "<!-- corvantile-dynamic:";
constexpr std::string_view kEndStart = "<!-- /corvantile-dynamic:";
constexpr std::string_view kEntryStamp = "录入：";

// One archive block in a decoded file: start marker to end marker, with the
// empty line that follows it.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string year;
    std::int64_t units = 0;
};

std::vector<Span> blocksIn(const std::string& text)
{
    std::vector<Span> spans;
    std::size_t at = text.find(kStart);
    while (at != std::string::npos) {
        std::size_t close = text.find(" -->\n", at);
        if ((at != 0 && text[at - 1] != '\n') || close == std::string::npos) {
            at = text.find(kStart, at + 1);
            continue;
        }
        const std::string entry = text.substr(at + kStart.size(), close - at - kStart.size());
        const std::string endMarker = std::string(kEndStart) + entry + " -->\n";
        std::size_t end = entry.empty() || entry.find_first_of(" \n") != std::string::npos
            ? std::string::npos
            : text.find(endMarker, close);
        std::size_t nested = text.find(kStart, close);
        if (end == std::string::npos || (nested != std::string::npos && nested < end)) {
            at = text.find(kStart, close);
            continue;
        }
        end += endMarker.size();
        if (end < text.size() && text[end] == '\n') {
            ++end;
        }
        Span span;
        span.begin = at;
        span.end = end;
        std::size_t stamp = text.find(kEntryStamp, close);
        if (stamp != std::string::npos && stamp < end) {
            std::string year = text.substr(stamp + kEntryStamp.size(), 4);
            if (year.size() == 4 && std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                span.year = year;
            }
        }
        span.units = utf16Length(std::string_view(text).substr(span.begin, span.end - span.begin));
        // A block without a readable entry year is not ours to file: it stays.
        if (!span.year.empty()) {
            spans.push_back(span);
        }
        at = text.find(kStart, end);
    }
    return spans;
}

// `甲\01-开发日志.md` -> folder `甲`, stem `01-开发日志`.
std::string folderOf(const std::string& relative)
{
    std::size_t slash = relative.rfind('\\');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string stemOf(const std::string& relative)
{
    std::string name = BusinessStore::partsName(relative);
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0) {
        name.resize(name.size() - 3);
    }
    return name;
}

std::string volumeName(const std::string& relative, const std::string& year)
{
    return stemOf(relative) + "-" + year + ".md";
}

std::string volumePath(const std::string& relative, const std::string& year)
{
    const std::string folder = folderOf(relative);
    return (folder.empty() ? std::string() : folder + "\\") + volumeName(relative, year);
}

std::string pointerLine(const std::string& name)
{
    return "更早的归档动态：[" + name + "](<" + name + ">)\n";
}

bool existedBefore(const Json& entry)
{
    auto existed = entry.find("Existed");
    return existed == entry.end() || !existed->is_boolean() || existed->get<bool>();
}

// What tells one version of a file from the next (a listing's entry or an item's attributes).
template <class File>
std::string identity(const File& file)
{
    return std::to_string(file.inode) + ":" + std::to_string(file.size) + ":" + std::to_string(file.modifiedNanos)
        + ":" + std::to_string(file.changedNanos);
}

} // namespace

std::vector<std::string> BusinessStore::volumesOf(const std::vector<std::string>& files) const
{
    std::set<std::string> found;
    std::map<std::string, std::optional<std::vector<FileEntry>>> listed;
    for (const auto& file : files) {
        const std::string folder = folderOf(file);
        auto known = listed.find(folder);
        if (known == listed.end()) {
            known = listed.emplace(folder, m_store.list(folder)).first;
        }
        if (!known->second) {
            continue;
        }
        const std::string prefix = stemOf(file) + "-";
        for (const auto& entry : *known->second) {
            const std::string& name = entry.name;
            if (entry.type != FileType::regular || name.size() != prefix.size() + 7 || !name.starts_with(prefix)
                || !name.ends_with(".md")) {
                continue;
            }
            const std::string year = name.substr(prefix.size(), 4);
            if (std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                found.insert((folder.empty() ? std::string() : folder + "\\") + name);
            }
        }
    }
    return {found.begin(), found.end()};
}

namespace {

// One customer file as a split plans it.
struct PlanFile {
    std::string path;
    Bytes bytes;
    std::string text;
    std::vector<Span> blocks; // newest first, as archives add them at the top
    std::size_t kept = 0;     // how many of the newest blocks stay
};

// Something other than a plain file of its own under a volume's name: a link,
// a folder, a FIFO, a second name of a file that may lie anywhere. Never read
// or replaced; the split is offered all the same, so that its preview tells
// the user what is in the way.
class VolumeInTheWay : public NativeError {
public:
    explicit VolumeInTheWay(std::string path)
        : NativeError(std::string(messages::kVolumeInTheWay) + "：" + shownPath(std::move(path)))
    {
    }

private:
    static std::string shownPath(std::string relative)
    {
        std::replace(relative.begin(), relative.end(), '\\', '/');
        return relative;
    }
};

// The customer's files, read whole and decoded; `fixed` gets the units of
// their text outside the blocks, which always stays.
std::vector<PlanFile> readPlanFiles(const LocalStore& store, const Record& customer, std::int64_t& fixed)
{
    std::vector<PlanFile> files;
    fixed = 0;
    for (const auto& path : BusinessStore::paths(customer)) {
        PlanFile file;
        file.path = path;
        file.bytes = store.readSingleName(path, kCustomerFileLimit);
        file.text = BusinessStore::text(file.bytes);
        file.blocks = blocksIn(file.text);
        fixed += utf16Length(file.text);
        for (const auto& block : file.blocks) {
            fixed -= block.units;
        }
        files.push_back(std::move(file));
    }
    return files;
}

// The newest blocks stay, taken rank by rank across the files while they fit
// the budget; a file keeps no block older than the first one that did not fit.
void keepNewest(std::vector<PlanFile>& files, std::int64_t budget)
{
    std::vector<bool> open(files.size(), true);
    for (auto& file : files) {
        file.kept = 0;
    }
    for (std::size_t rank = 0; std::find(open.begin(), open.end(), true) != open.end(); ++rank) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (!open[i]) {
                continue;
            }
            if (rank >= files[i].blocks.size() || files[i].blocks[rank].units > budget) {
                open[i] = false;
                continue;
            }
            budget -= files[i].blocks[rank].units;
            ++files[i].kept;
        }
    }
}

// The text a file keeps, with pointer lines to the volumes its moved blocks go to.
std::string keptText(const PlanFile& file)
{
    std::string out;
    std::size_t from = 0;
    std::set<std::string, std::greater<>> years;
    for (std::size_t i = file.kept; i < file.blocks.size(); ++i) {
        out.append(file.text, from, file.blocks[i].begin - from);
        from = file.blocks[i].end;
        years.insert(file.blocks[i].year);
    }
    out.append(file.text, from, std::string::npos);
    for (const auto& year : years) {
        const std::string line = pointerLine(volumeName(file.path, year));
        if (out.find(line) != std::string::npos) {
            continue;
        }
        if (!out.empty() && out.back() != '\n') {
            out += '\n';
        }
        out += line;
    }
    return out;
}

// Keeps as many of the newest blocks as the kept text allows, pointer lines
// included: the budget shrinks by what the last round went over.
void fitKeptBlocks(std::vector<PlanFile>& files, std::int64_t fixed)
{
    std::int64_t budget = kKeptUnits - fixed;
    for (int round = 0; round < 8; ++round) {
        keepNewest(files, budget);
        std::int64_t total = 0;
        for (const auto& file : files) {
            total += utf16Length(keptText(file));
        }
        if (total <= kKeptUnits || budget <= 0) {
            break;
        }
        budget -= total - kKeptUnits;
    }
}

// The customer files that lose blocks; `volumes` gets each volume's moved
// blocks, in their order.
std::vector<BusinessStore::VolumeChange> customerFileChanges(
    const std::vector<PlanFile>& files, std::map<std::string, std::string>& volumes)
{
    std::vector<BusinessStore::VolumeChange> changes;
    for (const auto& file : files) {
        if (file.kept == file.blocks.size()) {
            continue;
        }
        BusinessStore::VolumeChange change;
        change.relative = file.path;
        change.before = file.bytes;
        change.after = keptText(file);
        changes.push_back(std::move(change));
        for (std::size_t i = file.kept; i < file.blocks.size(); ++i) {
            const Span& block = file.blocks[i];
            volumes[volumePath(file.path, block.year)].append(file.text, block.begin, block.end - block.begin);
        }
    }
    return changes;
}

// A volume receiving moved blocks after its own text, or made new for them.
BusinessStore::VolumeChange volumeChange(const LocalStore& store, const std::string& path, const std::string& moved)
{
    std::optional<FileAttributes> existing;
    try {
        existing = store.attributes(path);
    } catch (const NativeError&) {
        throw VolumeInTheWay(path); // a symbolic link at the name
    }
    if (existing && (existing->type != FileType::regular || existing->links > 1)) {
        throw VolumeInTheWay(path);
    }
    BusinessStore::VolumeChange change;
    change.relative = path;
    change.existed = existing.has_value();
    if (change.existed) {
        change.before = store.readSingleName(path, kCustomerFileLimit);
        change.after = BusinessStore::text(change.before);
        if (!change.after.empty() && change.after.back() != '\n') {
            change.after += '\n';
        }
    }
    change.after += moved;
    return change;
}

// Context, undo and recovery read no more than a customer file's limit, and
// a receipt holds every file's previous bytes.
void checkPlanLimits(const std::vector<BusinessStore::VolumeChange>& changes)
{
    std::uint64_t total = 0;
    for (const auto& change : changes) {
        if (change.after.size() > kCustomerFileLimit) {
            throw NativeError(messages::kFileTooLarge);
        }
        total += change.before.size();
    }
    if (total > kArchiveTotalLimit) {
        throw NativeError(messages::kArchiveTooLarge);
    }
}

} // namespace

std::vector<BusinessStore::VolumeChange> BusinessStore::volumePlan(const Record& customer) const
{
    std::int64_t fixed = 0;
    std::vector<PlanFile> files = readPlanFiles(m_store, customer, fixed);
    fitKeptBlocks(files, fixed);
    std::map<std::string, std::string> volumes; // path -> moved blocks, in order
    std::vector<VolumeChange> changes = customerFileChanges(files, volumes);
    for (const auto& [path, moved] : volumes) {
        changes.push_back(volumeChange(m_store, path, moved));
    }
    checkPlanLimits(changes);
    std::sort(changes.begin(), changes.end(),
        [](const VolumeChange& a, const VolumeChange& b) { return a.relative < b.relative; });
    return changes;
}

std::vector<Record> BusinessStore::customersDue() const
{
    VolumeCache cache;
    return customersDue(customers(), &cache);
}

namespace {

// One look at the customers' files for the volume check: each file's
// attributes once per look (an overview may be shared by many customers),
// its length in UTF-16 units once per identity, kept in the cache from one
// look to the next.
class DueLook {
public:
    DueLook(const LocalStore& store, BusinessStore::VolumeCache& cache) : m_store(store), m_cache(cache) {}

    // The identities of the customer's files when together they pass a
    // threshold, one line per file; nullopt when they do not, or one of them
    // cannot be read (the context names that error, nothing to offer here).
    std::optional<std::string> pastThreshold(const Record& customer)
    {
        std::uint64_t bytes = 0;
        bool large = false;
        std::string identities;
        std::vector<std::pair<std::string, const Seen*>> files;
        for (const auto& path : BusinessStore::paths(customer)) {
            const Seen* seen = attributes(path);
            if (!seen) {
                return std::nullopt;
            }
            bytes += seen->size;
            large = large || seen->size > kDueBytes;
            identities += path + "=" + seen->identity + "\n";
            files.emplace_back(path, seen);
        }
        // Every UTF-16 unit of a customer file's text takes at least one of
        // its bytes (UTF-8, or UTF-16 after a mark): files with no more bytes
        // than the threshold has units cannot pass it, and are not read.
        if (!large && bytes <= static_cast<std::uint64_t>(kDueUnits)) {
            return std::nullopt;
        }
        std::int64_t units = 0;
        for (const auto& [path, seen] : files) {
            const BusinessStore::VolumeCache::Known* length = lengthOf(path, *seen);
            if (!length) {
                return std::nullopt;
            }
            units += length->units;
        }
        if (units <= kDueUnits && !large) {
            return std::nullopt;
        }
        return identities;
    }

private:
    struct Seen {
        std::string identity;
        std::uint64_t size = 0;
    };

    // Nothing when the file is missing, not a regular file or refused.
    const Seen* attributes(const std::string& path)
    {
        auto at = m_seen.find(path);
        if (at == m_seen.end()) {
            std::optional<Seen> seen;
            try {
                auto found = m_store.attributes(path);
                if (found && found->type == FileType::regular) {
                    seen = Seen {identity(*found), found->size};
                }
            } catch (const std::exception&) {
            }
            at = m_seen.emplace(path, std::move(seen)).first;
        }
        return at->second ? &*at->second : nullptr;
    }

    const BusinessStore::VolumeCache::Known* lengthOf(const std::string& path, const Seen& seen)
    {
        auto entry = m_cache.files.find(path);
        if (entry != m_cache.files.end() && entry->second.identity == seen.identity) {
            return &entry->second;
        }
        if (m_unreadable.count(path) != 0) {
            return nullptr;
        }
        try {
            const Bytes bytes = m_store.readSingleName(path, kCustomerFileLimit);
            ++m_cache.reads;
            const std::int64_t units = utf16Length(BusinessStore::text(bytes));
            return &(m_cache.files[path] = BusinessStore::VolumeCache::Known {seen.identity, units, bytes.size()});
        } catch (const std::exception&) {
            m_cache.files.erase(path);
            m_unreadable.insert(path);
            return nullptr;
        }
    }

    const LocalStore& m_store;
    BusinessStore::VolumeCache& m_cache;
    std::map<std::string, std::optional<Seen>> m_seen;
    std::set<std::string> m_unreadable;
};

} // namespace

std::vector<Record> BusinessStore::customersDue(const std::vector<Record>& customers, VolumeCache* cache) const
{
    VolumeCache local;
    VolumeCache& known = cache ? *cache : local;
    DueLook look(m_store, known);
    // Something in the way of a volume is offered, so that the preview says
    // what it is; a plan that cannot be made now for another reason (a volume
    // too large) is not.
    const auto moves = [&](const Record& customer) {
        try {
            return !volumePlan(customer).empty();
        } catch (const VolumeInTheWay&) {
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    std::vector<Record> due;
    for (const auto& customer : customers) {
        const std::optional<std::string> identities = look.pastThreshold(customer);
        if (!identities) {
            continue;
        }
        // Planned again only when one of its files changed.
        const std::string id = string(customer, "Id");
        auto plan = known.plans.find(id);
        if (plan == known.plans.end() || plan->second.first != *identities) {
            plan = known.plans.insert_or_assign(id, std::pair {*identities, moves(customer)}).first;
        }
        if (plan->second.second) {
            due.push_back(customer);
        }
    }
    return due;
}

std::vector<BusinessStore::VolumeChange> BusinessStore::previewVolumes(const std::string& customerId) const
{
    const Record found = customer(customerId);
    if (customersDue({found}, nullptr).empty()) {
        return {};
    }
    return volumePlan(found);
}

std::string BusinessStore::volumesVersion(const std::vector<VolumeChange>& changes)
{
    std::string lines;
    for (const auto& change : changes) {
        lines += change.relative + ":" + (change.existed ? sha256(change.before) : std::string()) + ":"
            + sha256(change.after) + "\n";
    }
    return sha256(lines);
}

Record BusinessStore::splitVolumes(const std::string& customerId, const std::string& version) const
{
    return locked(m_inbox, [&] {
        recoverUnlocked();
        const std::vector<VolumeChange> planned = previewVolumes(customerId);
        if (planned.empty()) {
            throw NativeError(messages::kNothingToSplit);
        }
        if (volumesVersion(planned) != version) {
            throw NativeError(messages::kContextChangedRedo);
        }
        const Record customer = this->customer(customerId);
        FileMap changes;
        Json writes = Json::array();
        for (const auto& change : planned) {
            writes.push_back(receipt::writeEntry(change.relative, change.before,
                change.existed ? sha256(change.before) : std::string(), sha256(change.after), "", change.existed));
            changes[change.relative] = change.after;
        }
        Record prepared = preparedReceipt("split", "", "", "", std::move(writes));
        prepared["CustomerId"] = customerId;
        prepared["CustomerName"] = string(customer, "Name");
        return transact(std::move(prepared), changes);
    });
}

Record BusinessStore::volumeReceipt(const std::string& receiptId) const
{
    validID(receiptId);
    return read(std::string(kVolumeReceipts) + receiptId + ".json", kReceiptLimit);
}

void BusinessStore::undoVolumes(const std::string& receiptId) const
{
    locked(m_inbox, [&] {
        recoverUnlocked();
        Record split = volumeReceipt(receiptId);
        if (string(split, "Operation") != "split" || string(split, "Status") != "applied") {
            throw NativeError(messages::kNothingToUndo);
        }
        FileMap changes;
        Json writes = Json::array();
        for (const auto& entry : receipt::writes(split)) {
            const std::string path = string(entry, "Relative");
            Bytes current = m_store.readSingleName(path, kCustomerFileLimit);
            const std::string currentHash = sha256(current);
            if (currentHash != string(entry, "AfterHash")) {
                throw NativeError(messages::kVolumesEdited);
            }
            std::optional<std::string> previous = receipt::decode(string(entry, "Before"));
            const bool existed = existedBefore(entry);
            if (!previous || (existed && sha256(*previous) != string(entry, "BeforeHash"))) {
                throw NativeError(messages::kVolumesEdited);
            }
            writes.push_back(receipt::writeEntry(
                path, current, currentHash, existed ? string(entry, "BeforeHash") : std::string(), "", true));
            changes[path] = existed ? *previous : std::string();
        }
        Record prepared = preparedReceipt("unsplit", "", "", receiptId, std::move(writes));
        prepared["CustomerId"] = string(split, "CustomerId");
        prepared["CustomerName"] = string(split, "CustomerName");
        transact(std::move(prepared), changes);
        split["Status"] = "undone";
        writeReceipt(split);
    });
}

unsigned BusinessStore::volumeMode(const std::string& volume) const
{
    // `<name>-<year>.md` beside `<name>.md`.
    constexpr std::size_t kSuffix = 8; // "-2025.md"
    if (volume.size() > kSuffix && volume.compare(volume.size() - 3, 3, ".md") == 0) {
        const std::string source = volume.substr(0, volume.size() - kSuffix) + ".md";
        try {
            if (const auto attributes = m_store.attributes(source);
                attributes && attributes->type == FileType::regular) {
                return attributes->mode & 0777;
            }
        } catch (const std::exception&) {
        }
    }
    return 0600;
}

void BusinessStore::writeEntry(const Record& receipt, const Json& entry, const std::string& data) const
{
    const std::string relative = string(entry, "Relative");
    if (!existedBefore(entry)) {
        // Created only where nothing is; the same bytes already there (a
        // second attempt) are accepted, anything else refused. A volume is
        // the user's file as much as the one it came from, and is as readable.
        m_store.preserve(relative, data, volumeMode(relative));
        return;
    }
    const std::string expected = string(entry, "BeforeHash");
    if (!string(entry, "AfterHash").empty()) {
        replace(relative, expected, data);
        return;
    }
    // Taken away by moving it aside and checking what was moved: a save that
    // lands meanwhile goes back, and so does a volume that a program still
    // holds open for writing (what it wrote later would land where nobody
    // looks), as the exchange of a customer file does.
    const std::string aside = std::string(kVolumeReceipts) + "removed/" + string(receipt, "Id") + "-" + newID() + ".md";
    const Bytes current = m_store.readSingleName(relative, kCustomerFileLimit);
    if (sha256(current) != expected || !m_store.moveAside(relative, aside, current)) {
        throw NativeError(messages::kFileChangedElsewhere);
    }
}

bool BusinessStore::settleVolume(const Record& receipt, const Json& entry) const
{
    // A missing file has the empty digest, like an entry's absent side.
    const std::string relative = string(entry, "Relative");
    try {
        std::string digest;
        if (m_store.attributes(relative)) {
            digest = sha256(m_store.readSingleName(relative, kCustomerFileLimit));
        }
        const std::string before = existedBefore(entry) ? string(entry, "BeforeHash") : std::string();
        if (digest == before) {
            return true;
        }
        if (digest != string(entry, "AfterHash")) {
            return false; // changed by someone else: left as it is
        }
        if (before.empty()) {
            Json back = entry;
            back["BeforeHash"] = digest;
            back["AfterHash"] = "";
            back["Existed"] = true;
            writeEntry(receipt, back, std::string());
            return true;
        }
        auto previous = receipt::decode(string(entry, "Before"));
        if (!previous || sha256(*previous) != before) {
            return false;
        }
        if (digest.empty()) {
            m_store.preserve(relative, *previous);
        } else {
            replace(relative, digest, *previous);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void BusinessStore::recoverVolumesUnlocked() const
{
    const std::string folder = std::string(kVolumeReceipts).substr(0, std::string(kVolumeReceipts).size() - 1);
    auto entries = m_store.list(folder, true);
    if (!entries) {
        return;
    }
    std::map<std::string, std::string> settled;
    try {
        const std::string list = m_store.read(std::string(kVolumeReceipts) + kSettledList, kSettledListLimit);
        std::size_t start = 0;
        for (std::size_t end = list.find('\n'); end != std::string::npos; start = end + 1, end = list.find('\n', start)) {
            std::size_t space = list.find(' ', start);
            if (space != std::string::npos && space < end) {
                settled[list.substr(start, space - start)] = list.substr(space + 1, end - space - 1);
            }
        }
    } catch (const std::exception&) {
        settled.clear(); // none yet: every receipt is looked at
    }

    std::size_t count = 0;
    std::string finished;
    std::set<std::string> folders;
    std::vector<std::pair<std::string, Record>> open;
    for (const auto& entry : *entries) {
        if (!entry.name.ends_with(".json")) {
            continue;
        }
        if (++count > kListLimit) {
            throw NativeError(messages::kTooManyRecords);
        }
        const std::string id = entry.name.substr(0, entry.name.size() - 5);
        validID(id);
        auto known = settled.find(id);
        if (known != settled.end() && known->second == identity(entry)) {
            continue;
        }
        Record receipt = read(folder + "/" + entry.name, kReceiptLimit);
        const std::string status = string(receipt, "Status");
        if (status == "prepared" || status == "needs_recovery") {
            for (const auto& write : receipt::writes(receipt)) {
                std::string relative = string(write, "Relative");
                std::replace(relative.begin(), relative.end(), '\\', '/');
                std::size_t slash = relative.rfind('/');
                folders.insert(slash == std::string::npos ? std::string() : relative.substr(0, slash));
            }
            open.emplace_back(id, std::move(receipt));
            continue;
        }
        if (status == "undone" && string(receipt, "Operation") == "unsplit") {
            // An undo whose split was not marked undone before an interruption.
            Record parent = volumeReceipt(string(receipt, "ParentReceiptId"));
            if (string(parent, "Status") == "applied") {
                parent["Status"] = "undone";
                writeReceipt(parent);
                continue; // its identity changed; listed next time
            }
        }
        finished += id + " " + identity(entry) + "\n";
    }

    // Copies left by writers killed mid-write; what they held is in a receipt
    // (then they simply go) or gets a visible name beside its file.
    std::set<std::string> digests;
    for (const auto& [id, receipt] : open) {
        for (const auto& write : receipt::writes(receipt)) {
            digests.insert(string(write, "BeforeHash"));
            digests.insert(string(write, "AfterHash"));
        }
    }
    const auto kept = [&](const Bytes& bytes) { return digests.count(sha256(bytes)) > 0; };
    for (const auto& where : folders) {
        try {
            m_store.clearAbandoned(where, kept);
        } catch (const std::exception&) {
        }
    }
    for (auto& [id, receipt] : open) {
        bool restored = true;
        for (const auto& entry : receipt::writes(receipt)) {
            // Every entry is visited, even after one that cannot be restored.
            restored = settleVolume(receipt, entry) && restored;
        }
        Record updated = receipt;
        updated["Status"] = restored ? "rolled_back" : "needs_recovery";
        updated["Error"] = restored ? messages::kRecovered : messages::kPartlyRecovered;
        if (updated != receipt) {
            writeReceipt(updated);
            faultPoint("recovery.receipt");
        }
    }
    if (!finished.empty()) {
        try {
            m_store.append(std::string(kVolumeReceipts) + kSettledList, finished);
        } catch (const std::exception&) {
            // Only saves work: looked at in full again next time.
        }
    }
}

} // namespace corvantile
