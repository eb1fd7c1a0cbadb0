/*
 * Finds the customer folders in the workspace, builds a record for each, and turns one customer's
 * files into a fingerprinted context. customers() walks the tree depth-first with an explicit
 * stack of PendingFolder items, opening each folder through its parent's descriptor. For each
 * folder it keeps a ScanFolder noting which known file names its listing holds. A folder becomes a
 * customer when it holds a state card and a log, and it or an ancestor holds an overview;
 * customerAt applies the same rules to one given path. contextOf reads the record's files through
 * readAll, fingerprints them with versionOf, decodes them with text, and reads them again to prove
 * they stayed the same.
 */
#include "core/business/BusinessStore.h"

#include <algorithm>
#include <array>
#include <memory>

#include "core/business/BusinessMessages.h"
#include "core/foundation/Digest.h"
#include "core/foundation/FaultPoint.h"
#include "core/foundation/IcuLibrary.h"
#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

// Every folder taken from the stack counts toward this cap, including those skipped for depth;
// going past it aborts customers() with kNarrowWorkspace.
constexpr std::size_t kScanFolderLimit = 12000;
// The root is depth 0, so folders at depth 17 or deeper are taken but neither listed nor
// descended.
constexpr int kScanDepthLimit = 17;
// Byte cap for reading each customer file (2 MiB).
constexpr std::uint64_t kCustomerFileLimit = 2097152;
// Cap on the UTF-16 code units summed over all decoded context documents.
constexpr std::int64_t kContextUnitLimit = 100000;

// Each array lists the accepted names in order of preference: firstMarked takes the lowest index
// present, so a folder holding both log names uses the first one.
constexpr std::array<const char*, 2> kStateNames = {"05-状态卡.md", "05_状态卡.md"};
constexpr std::array<const char*, 2> kLogNames = {"01-开发日志.md", "01_开发日志.md"};
constexpr std::array<const char*, 2> kOverviewNames = {"00-客户总览.md", "开发状态总览.md"};
constexpr std::array<const char*, 3> kProfileNames = {"00-客户档案.md", "00_客户档案.md", "00-客户基础档案.md"};

// Folders that are never descended: names starting with `.`, the fixed names listed here, and any
// name containing the given substring.
bool skippedFolder(const std::string& name)
{
    return name.front() == '.' || name == "node_modules" || name == "03-模板" || name == "templates"
        || name == "04-部署记录" || name.find("工作区模板") != std::string::npos;
}

// A folder name the store can resolve again from its customer path: a `:` is
// refused by the store, a `\` would split into two components, and a name that is
// not UTF-8 could not be written into any record.
bool resolvableName(const std::string& name)
{
    return name.find_first_of(":\\") == std::string::npos && validUTF8(name);
}

// One listed folder of the scan. Its listing already tells which customer file
// names exist in it, so deciding about a candidate needs no further look-ups:
// the ancestors were all listed on the way down.
struct ScanFolder {
    // Shared so that every descendant keeps its ancestors alive, letting overviewFor climb to the
    // root after the stack items are gone.
    std::shared_ptr<const ScanFolder> parent;
    std::string path; // `\`-separated, "" for the root
    int depth = 0;
    std::uint8_t logs = 0;      // bit i: kLogNames[i] exists here
    std::uint8_t overviews = 0; // bit i: kOverviewNames[i] exists here
    std::uint8_t profiles = 0;  // bit i: kProfileNames[i] exists here
};

// A folder waiting on the scan stack. It is opened by name from parentDirectory only when it is
// popped.
struct PendingFolder {
    std::shared_ptr<const ScanFolder> parent; // null for the root
    // Shared so that all siblings use one open descriptor of their parent, which stays open until
    // the last of them is taken.
    std::shared_ptr<const StoreDirectory> parentDirectory;
    std::string name;
    int depth = 0;
};

// Returns the bit for the index whose name matches exactly, or 0 when none does. For example, the
// second log name gives 0b10. The names within each array differ, so at most one bit is set.
template <std::size_t N>
std::uint8_t markName(const std::array<const char*, N>& names, const std::string& name)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (name == names[i]) {
            return static_cast<std::uint8_t>(1u << i);
        }
    }
    return 0;
}

// The lowest set bit wins: bits 0b11 return names[0], and 0 returns nullptr.
template <std::size_t N>
const char* firstMarked(const std::array<const char*, N>& names, std::uint8_t bits)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (bits & (1u << i)) {
            return names[i];
        }
    }
    return nullptr;
}

// The root's path is "", so joining at the root gives the bare name without a leading `\`.
std::string joined(const std::string& folder, const char* name)
{
    return folder.empty() ? std::string(name) : folder + "\\" + name;
}

// Nearest overview from the folder itself up to the root.
std::string overviewFor(const ScanFolder& folder)
{
    for (const ScanFolder* at = &folder; at; at = at->parent.get()) {
        if (const char* name = firstMarked(kOverviewNames, at->overviews)) {
            return joined(at->path, name);
        }
    }
    // Empty when no folder up to the root holds an overview; callers then drop the candidate.
    return {};
}

// Every path in the record is root-relative and `\`-separated. Profile is "" when the folder has
// none, and paths() later leaves that empty entry out, so no read is attempted for it.
Record customerRecord(const ScanFolder& folder, const char* log, const std::string& state, std::string overview)
{
    const char* profile = firstMarked(kProfileNames, folder.profiles);
    Record customer = Record::object();
    // The Id hashes the relative path, so the scan and customerAt give the same Id for the same
    // folder.
    customer["Id"] = BusinessStore::customerIdOf(folder.path);
    customer["Name"] = BusinessStore::partsName(folder.path);
    customer["Relative"] = folder.path;
    customer["Log"] = joined(folder.path, log);
    customer["State"] = joined(folder.path, state.c_str());
    customer["Overview"] = std::move(overview);
    customer["Profile"] = profile ? joined(folder.path, profile) : std::string();
    return customer;
}

} // namespace

std::vector<Record> BusinessStore::customers() const
{
    std::vector<PendingFolder> stack;
    // The root item has neither a parent nor a parent descriptor, so it is opened as the store's
    // root directory.
    stack.push_back(PendingFolder{nullptr, nullptr, std::string(), 0});
    std::size_t taken = 0;
    std::vector<Record> result;

    while (!stack.empty()) {
        PendingFolder pending = std::move(stack.back());
        stack.pop_back();
        // The count is taken before the depth check, so even folders too deep to list use up the
        // folder budget.
        if (++taken > kScanFolderLimit) {
            throw NativeError(messages::kNarrowWorkspace);
        }
        if (pending.depth >= kScanDepthLimit) {
            continue;
        }
        // An unresolvable name anywhere aborts the whole scan with kPathUnsupported instead of
        // skipping that one folder. The root's empty name is exempt.
        if (!pending.name.empty() && !resolvableName(pending.name)) {
            throw NativeError(messages::kPathUnsupported);
        }

        // Children are opened through their parent's descriptor, never by path,
        // so a folder swapped for a link meanwhile is refused, not followed.
        std::optional<StoreDirectory> opened;
        if (!pending.parentDirectory) {
            opened = m_store.directory("");
        } else {
            opened = pending.parentDirectory->child(pending.name);
        }
        if (!opened) {
            // A folder that cannot be opened from its parent fails the scan with ENOENT. The error
            // names the folder's relative path, or the workspace for the root.
            throwErrno(ENOENT, pending.parent ? joined(pending.parent->path, pending.name.c_str()) : m_workspace);
        }
        // Shared so that the children pushed below can open themselves from it later.
        auto directory = std::make_shared<const StoreDirectory>(std::move(*opened));
        std::vector<FileEntry> entries = directory->entries();

        auto folder = std::make_shared<ScanFolder>();
        folder->parent = pending.parent;
        folder->depth = pending.depth;
        folder->path = pending.parent ? joined(pending.parent->path, pending.name.c_str()) : std::string();
        const bool atRoot = !pending.parent;

        // The first pass marks every known name before the second pass looks at state cards, so
        // the order of entries in the listing does not matter.
        bool businessRoot = false;
        for (const auto& entry : entries) {
            // A link under a customer file's name is refused by the store on
            // every read, so it counts as missing and the next name is tried.
            if (entry.type == FileType::symlink) {
                continue;
            }
            folder->logs |= markName(kLogNames, entry.name);
            folder->overviews |= markName(kOverviewNames, entry.name);
            folder->profiles |= markName(kProfileNames, entry.name);
            if (atRoot && entry.type == FileType::directory && entry.name == "06-我的业务") {
                businessRoot = true;
            }
        }

        for (const auto& entry : entries) {
            if (entry.type == FileType::symlink) {
                continue;
            }
            if (entry.type == FileType::directory) {
                if (skippedFolder(entry.name)) {
                    continue;
                }
                // When the root holds the business root folder, these two root-level folders are
                // not scanned.
                if (atRoot && businessRoot && (entry.name == "03-成果" || entry.name == "02-演练输入")) {
                    continue;
                }
                stack.push_back(PendingFolder{folder, directory, entry.name, pending.depth + 1});
                continue;
            }
            // Files at the root never form a customer; elsewhere, only a state card name makes a
            // candidate.
            if (atRoot || !markName(kStateNames, entry.name)) {
                continue;
            }
            // A folder with a state card but no log is not a customer.
            const char* log = firstMarked(kLogNames, folder->logs);
            if (!log) {
                continue;
            }
            std::string overview = overviewFor(*folder);
            if (overview.empty()) {
                continue;
            }
            // One record is made per state card: a folder holding both state card names yields two
            // records with the same Id, differing only in State.
            result.push_back(customerRecord(*folder, log, entry.name, std::move(overview)));
        }
    }

    // Sorts by the last path component, comparing bytes. Equal names keep their discovery order,
    // which depends on the stack and listing order.
    std::stable_sort(result.begin(), result.end(), [](const Record& a, const Record& b) {
        return a["Name"].get_ref<const std::string&>() < b["Name"].get_ref<const std::string&>();
    });
    return result;
}

std::optional<Record> BusinessStore::customerAt(const std::string& relative) const
{
    // The scan's rules for one path: every folder on it listed, skipped
    // folders and the business root's outputs excluded, links never followed.
    std::vector<std::string> names;
    // "a\b" splits into {"a","b"}. A trailing or doubled `\` yields an empty name, which the check
    // below refuses; "" splits into {""}.
    for (std::size_t start = 0; start <= relative.size();) {
        const std::size_t end = std::min(relative.find('\\', start), relative.size());
        names.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    // A path of n components names a folder at depth n, and the scan lists no folder at depth 17
    // or more, so such paths are refused.
    if (relative.empty() || names.size() >= static_cast<std::size_t>(kScanDepthLimit)) {
        return std::nullopt;
    }
    for (const auto& name : names) {
        if (name.empty() || skippedFolder(name) || !resolvableName(name)) {
            return std::nullopt;
        }
    }
    try {
        // The root is listed only for its overviews and to see whether the business root exists.
        std::optional<StoreDirectory> directory = m_store.directory("");
        auto folder = std::make_shared<ScanFolder>();
        std::vector<FileEntry> entries = directory->entries();
        for (const auto& entry : entries) {
            if (entry.type != FileType::symlink) {
                folder->overviews |= markName(kOverviewNames, entry.name);
                // With the business root present, a path starting at either excluded root folder
                // is refused, as the scan would never reach it.
                if (entry.type == FileType::directory && entry.name == "06-我的业务"
                    && (names.front() == "03-成果" || names.front() == "02-演练输入")) {
                    return std::nullopt;
                }
            }
        }
        for (const auto& name : names) {
            directory = directory->child(name);
            if (!directory) {
                return std::nullopt;
            }
            auto inner = std::make_shared<ScanFolder>();
            inner->path = joined(folder->path, name.c_str());
            // Each new ScanFolder takes the previous one as its parent, building the same chain
            // the scan builds for overviewFor.
            inner->parent = std::move(folder);
            folder = std::move(inner);
            entries = directory->entries();
            for (const auto& entry : entries) {
                if (entry.type != FileType::symlink) {
                    folder->logs |= markName(kLogNames, entry.name);
                    folder->overviews |= markName(kOverviewNames, entry.name);
                    folder->profiles |= markName(kProfileNames, entry.name);
                }
            }
        }
        // State cards are looked for only in the listing of the last folder on the path.
        std::optional<std::string> state;
        for (const auto& entry : entries) {
            if (entry.type != FileType::symlink && entry.type != FileType::directory
                && markName(kStateNames, entry.name)) {
                if (state) {
                    return std::nullopt; // two state cards: two records, left to the scan
                }
                state = entry.name;
            }
        }
        const char* log = firstMarked(kLogNames, folder->logs);
        std::string overview = overviewFor(*folder);
        if (!state || !log || overview.empty()) {
            return std::nullopt;
        }
        return customerRecord(*folder, log, *state, std::move(overview));
    } catch (const std::exception&) {
        return std::nullopt; // a link or a file on the way: the scan decides
    }
}

// Linear search by Id; the first match is returned as a copy, and no match throws
// kCustomerNotFound.
Record BusinessStore::customerIn(const std::vector<Record>& customers, const std::string& id) const
{
    for (const auto& customer : customers) {
        if (customer["Id"].get_ref<const std::string&>() == id) {
            return customer;
        }
    }
    throw NativeError(messages::kCustomerNotFound);
}

Record BusinessStore::customer(const std::string& id) const
{
    // Runs a full workspace scan on every call.
    return customerIn(customers(), id);
}

Record BusinessStore::context(const std::string& id) const
{
    return contextOf(customer(id));
}

namespace {

// Hashes one line "path:sha256(content)" per file, joined by newlines in paths() order, e.g.
// "L:h1\nS:h2". A change to any file's content, path or order, or to the set of files, changes the
// version.
std::string versionOf(const std::vector<std::string>& files, const std::vector<Bytes>& contents)
{
    std::string lines;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0) {
            lines += '\n';
        }
        lines += files[i] + ":" + sha256(contents[i]);
    }
    return sha256(lines);
}

} // namespace

// Returns the contents in the same order as files, as versionOf and the callers index them
// together.
std::vector<Bytes> BusinessStore::readAll(const std::vector<std::string>& files) const
{
    std::vector<Bytes> contents;
    contents.reserve(files.size());
    for (const auto& path : files) {
        // Read to be handed on (to the assistant, into receipts and volumes):
        // a second name may lead to any file, so one is refused like a link.
        contents.push_back(m_store.readSingleName(path, kCustomerFileLimit));
    }
    return contents;
}

// Gives the same version contextOf would give for the same bytes, without decoding or the second
// read. When read is given, the contents are moved into it keyed by path.
std::string BusinessStore::contextVersion(const Record& customer, FileMap* read) const
{
    const std::vector<std::string> files = paths(customer);
    std::vector<Bytes> contents = readAll(files);
    const std::string version = versionOf(files, contents);
    if (read) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            (*read)[files[i]] = std::move(contents[i]);
        }
    }
    return version;
}

Record BusinessStore::contextOf(const Record& customer) const
{
    const std::vector<std::string> files = paths(customer);
    const std::vector<Bytes> contents = readAll(files);

    const std::string version = versionOf(files, contents);

    Json documents = Json::array();
    // Counts UTF-16 code units of the decoded texts. The limit is checked only after all files are
    // decoded, so an undecodable file throws kUndecodable first.
    std::int64_t units = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string decoded = text(contents[i]);
        units += utf16Length(decoded);
        documents.push_back(Json{{"Path", files[i]}, {"Text", std::move(decoded)}});
    }
    if (units > kContextUnitLimit) {
        throw NativeError(messages::kContextTooLong);
    }

    faultPoint("context.read");
    // The user may be saving a file while it is read; a second reading proves the
    // fingerprint and the texts describe one consistent set of bytes.
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Compares the exact bytes of the second read with the first; any difference throws
        // kContextChanging.
        if (m_store.readSingleName(files[i], kCustomerFileLimit) != contents[i]) {
            throw NativeError(messages::kContextChanging);
        }
    }

    Record context = Record::object();
    context["workspace"] = m_workspace;
    context["Customer"] = customer;
    context["ContextVersion"] = version;
    context["Documents"] = std::move(documents);
    // The volumes split off these files: not read, not counted, only named.
    context["Volumes"] = volumesOf(files);
    context["Rule"] = messages::kContextRule;
    return context;
}

// Fixed order Log, State, Overview, Profile, with empty values left out; versionOf depends on this
// order.
std::vector<std::string> BusinessStore::paths(const Record& customer)
{
    std::vector<std::string> result;
    for (const char* key : {"Log", "State", "Overview", "Profile"}) {
        std::string value = string(customer, key);
        if (!value.empty()) {
            result.push_back(std::move(value));
        }
    }
    return result;
}

std::string BusinessStore::customerIdOf(std::string_view folder)
{
    // Lowercasing first means that paths differing only in letter case share an Id. The Id is the
    // first 24 characters of the digest string.
    return sha256(lowercased(std::string(folder))).substr(0, 24);
}

std::string BusinessStore::partsName(std::string_view folder)
{
    // Takes the last `\` component: "a\b\c" gives "c", and a path without `\` is returned whole.
    std::size_t at = folder.rfind('\\');
    return std::string(at == std::string_view::npos ? folder : folder.substr(at + 1));
}

// A UTF-16 byte-order mark (FF FE little-endian, FE FF big-endian) selects UTF-16 decoding.
// Anything else must already be valid UTF-8, or kUndecodable is thrown.
std::string BusinessStore::text(std::string_view bytes)
{
    std::string decoded;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const bool littleEndian = bytes.size() >= 2 && data[0] == 0xFF && data[1] == 0xFE;
    const bool bigEndian = bytes.size() >= 2 && data[0] == 0xFE && data[1] == 0xFF;
    if (littleEndian || bigEndian) {
        // The mark itself is excluded, and an odd number of remaining bytes cannot form whole
        // units.
        std::size_t size = bytes.size() - 2;
        if (size % 2 != 0) {
            throw NativeError(messages::kUndecodable);
        }
        std::u16string units(size / 2, u'\0');
        for (std::size_t i = 0; i < units.size(); ++i) {
            unsigned char a = data[2 + 2 * i];
            unsigned char b = data[3 + 2 * i];
            // For example, little-endian bytes 41 00 give unit 0x0041, while big-endian reads the
            // same pair as 0x4100.
            units[i] = static_cast<char16_t>(littleEndian ? (b << 8 | a) : (a << 8 | b));
        }
        if (!units.empty()) {
            // ICU refuses unpaired surrogates here instead of substituting them.
            const IcuLibrary& icu = icuLibrary();
            UErrorCode status = U_ZERO_ERROR;
            int32_t needed = 0;
            // A first call with no buffer only measures; U_BUFFER_OVERFLOW_ERROR is its expected
            // status, and any other failure is refused.
            icu.u_strToUTF8(nullptr, 0, &needed, reinterpret_cast<const UChar*>(units.data()),
                static_cast<int32_t>(units.size()), &status);
            if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
                throw NativeError(messages::kUndecodable);
            }
            status = U_ZERO_ERROR;
            decoded.resize(static_cast<std::size_t>(needed));
            // The second call writes into a buffer of exactly the measured size.
            icu.u_strToUTF8(decoded.data(), needed, &needed, reinterpret_cast<const UChar*>(units.data()),
                static_cast<int32_t>(units.size()), &status);
            if (U_FAILURE(status)) {
                throw NativeError(messages::kUndecodable);
            }
        }
    } else {
        if (!validUTF8(bytes)) {
            throw NativeError(messages::kUndecodable);
        }
        decoded.assign(bytes);
    }

    // UTF-8 byte-order marks are stripped repeatedly from both ends. This includes a U+FEFF that
    // followed a UTF-16 mark and was converted into these bytes.
    static constexpr std::string_view kMark = "\xEF\xBB\xBF";
    std::string_view view(decoded);
    while (view.substr(0, kMark.size()) == kMark) {
        view.remove_prefix(kMark.size());
    }
    while (view.size() >= kMark.size() && view.substr(view.size() - kMark.size()) == kMark) {
        view.remove_suffix(kMark.size());
    }
    return std::string(view);
}

} // namespace corvantile
