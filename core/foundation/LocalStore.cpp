#include "core/foundation/LocalStore.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/foundation/Digest.h"
#include "core/foundation/FaultPoint.h"
#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"

namespace corvantile {

#ifdef CORVANTILE_FAULT_POINTS
namespace {
FaultHook g_faultHook = nullptr;
}
void setFaultHook(FaultHook hook) noexcept
{
    g_faultHook = hook;
}
void faultPoint(std::string_view step)
{
    if (g_faultHook) {
        g_faultHook(step);
    }
}
#endif

namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void refuse(const char* message)
{
    throw NativeError(message);
}

std::vector<std::string> components(std::string_view relative)
{
    if (relative.empty() || relative.front() == '/' || relative.find(':') != std::string_view::npos
        || relative.find('\0') != std::string_view::npos) {
        refuse(messages::kPathUnsupported);
    }
    std::vector<std::string> parts;
    std::string current;
    for (char c : relative) {
        if (c == '/' || c == '\\') {
            parts.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    parts.push_back(std::move(current));
    for (const auto& part : parts) {
        if (part.empty() || part == "." || part == "..") {
            refuse(messages::kPathUnsupported);
        }
    }
    return parts;
}

FileType typeOf(mode_t mode)
{
    if (S_ISREG(mode)) {
        return FileType::regular;
    }
    if (S_ISDIR(mode)) {
        return FileType::directory;
    }
    if (S_ISLNK(mode)) {
        return FileType::symlink;
    }
    return FileType::other;
}

std::int64_t modifiedNanos(const struct stat& st)
{
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

FileAttributes attributesOf(const struct stat& st)
{
    return FileAttributes {typeOf(st.st_mode), static_cast<std::uint64_t>(st.st_size), modifiedNanos(st),
        static_cast<unsigned>(st.st_mode & 07777), static_cast<std::uint64_t>(st.st_nlink),
        static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
}

// Opens a child folder for traversal. The caller has seen a folder there; if it
// was swapped meanwhile, the no-follow open fails and the refusal says why.
UniqueFd openChildDirectory(int parent, const std::string& name, int flags)
{
    int fd = ::openat(parent, name.c_str(), flags);
    if (fd >= 0) {
        return UniqueFd(fd);
    }
    int error = errno;
    if (error == ELOOP) {
        refuse(messages::kPathHasLink);
    }
    if (error == ENOTDIR) {
        struct stat st {};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            refuse(messages::kPathHasLink);
        }
        refuse(messages::kSameNameFile);
    }
    throwErrno(error, name);
}

void writeAll(int fd, std::string_view data, const std::string& what)
{
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno(what);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Reads at most `limit + 1` bytes so that growth past the limit is noticed.
Bytes readUpTo(int fd, std::uint64_t limit, std::uint64_t sizeHint, const std::string& what)
{
    Bytes out;
    std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(sizeHint, cap)));
    char buffer[65536];
    while (out.size() < cap) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, cap - out.size()));
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno(what);
        }
        if (n == 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

Bytes readExisting(int parent, const std::string& leaf, const std::string& what)
{
    int fd = ::openat(parent, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP) {
            refuse(messages::kPathHasLink);
        }
        throwErrno(what);
    }
    UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throwErrno(what);
    }
    if (S_ISDIR(st.st_mode)) {
        throwErrno(EISDIR, what);
    }
    return readUpTo(fd, UINT64_MAX, static_cast<std::uint64_t>(st.st_size), what);
}

void syncDirectory(int dir, const std::string& what)
{
    // fsync needs a descriptor opened for reading; traversal descriptors are O_PATH.
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throwErrno(what);
    }
    UniqueFd folder(fd);
    if (::fsync(fd) != 0) {
        throwErrno(what);
    }
}

// Names of the store's own in-flight files. The writer's process id is part of
// the name, so that files of a writer that was killed can be told apart from
// those of one still at work. A staged file holds only its writer's new bytes;
// a swap file may hold someone else's bytes after an exchange and is therefore
// never simply removed.
constexpr std::string_view kStagePrefix = ".corvantile-";
constexpr std::string_view kStagedSuffix = ".tmp";
constexpr std::string_view kSwapSuffix = ".swap";

std::string inFlightName(std::string_view suffix)
{
    return std::string(kStagePrefix) + std::to_string(::getpid()) + "-" + uuid() + std::string(suffix);
}

// A fully written temporary file next to the target, synchronised unless asked
// otherwise. Removed on destruction unless it was moved into place.
class TemporaryFile {
public:
    TemporaryFile(int parent, std::string_view data, const std::string& what, bool synchronise = true,
        mode_t mode = 0600)
        : m_parent(parent), m_name(inFlightName(kStagedSuffix))
    {
        int fd = ::openat(parent, m_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            throwErrno(what);
        }
        // From here on the file exists: a failure (disk full, size limit, I/O
        // error) must not leave a partly written copy behind, and a throwing
        // constructor never runs the destructor.
        try {
            UniqueFd file(fd);
            writeAll(fd, data, what);
            if (::fchmod(fd, mode) != 0 || (synchronise && ::fsync(fd) != 0)) {
                throwErrno(what);
            }
            if (::close(file.release()) != 0) {
                throwErrno(what);
            }
        } catch (...) {
            ::unlinkat(m_parent, m_name.c_str(), 0);
            throw;
        }
        m_created = true;
    }
    ~TemporaryFile()
    {
        if (m_created) {
            ::unlinkat(m_parent, m_name.c_str(), 0);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& name() const noexcept { return m_name; }
    void placed() noexcept { m_created = false; }

    // Gives the file another name in its folder (never replacing anything).
    void rename(std::string name, const std::string& what)
    {
        if (::renameat2(m_parent, m_name.c_str(), m_parent, name.c_str(), RENAME_NOREPLACE) != 0) {
            throwErrno(what);
        }
        m_name = std::move(name);
    }

private:
    int m_parent;
    std::string m_name;
    bool m_created = false;
};

bool sameDirectory(int a, int b)
{
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::vector<FileEntry> listDirectory(int dirFd, bool withAttributes, const std::string& what)
{
    int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throwErrno(what);
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int error = errno;
        ::close(fd);
        throwErrno(error, what);
    }
    std::vector<FileEntry> entries;
    errno = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
            continue;
        }
        FileEntry item;
        item.name = name;
        switch (entry->d_type) {
        case DT_REG: item.type = FileType::regular; break;
        case DT_DIR: item.type = FileType::directory; break;
        case DT_LNK: item.type = FileType::symlink; break;
        case DT_UNKNOWN: item.type = FileType::missing; break;
        default: item.type = FileType::other; break;
        }
        if (withAttributes || item.type == FileType::missing) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                item.type = typeOf(st.st_mode);
                item.size = static_cast<std::uint64_t>(st.st_size);
                item.modifiedNanos = modifiedNanos(st);
                item.inode = static_cast<std::uint64_t>(st.st_ino);
                item.changedNanos = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
            } else {
                // Vanished meanwhile, or unreadable: the earliest time, an unknown type.
                if (item.type == FileType::missing) {
                    item.type = FileType::other;
                }
                item.modifiedNanos = INT64_MIN;
            }
        }
        entries.push_back(std::move(item));
        errno = 0;
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0) {
        throwErrno(error, what);
    }
    return entries;
}

} // namespace

FileInUse::FileInUse() : NativeError(messages::kFileInUse) {}

struct LocalStore::Resolved {
    UniqueFd parent; // invalid when a folder on the way does not exist
    std::string leaf;
    std::filesystem::path location;
};

LocalStore::LocalStore(const std::filesystem::path& root)
{
    std::filesystem::create_directories(root);
    m_root = std::filesystem::canonical(root);
}

UniqueFd LocalStore::openRoot() const
{
    int fd = ::open(m_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throwErrno(m_root.string());
    }
    return UniqueFd(fd);
}

LocalStore::Resolved LocalStore::resolve(std::string_view relative, bool createParents) const
{
    std::vector<std::string> parts = components(relative);
    Resolved result;
    result.location = m_root;
    result.parent = openRoot();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string& part = parts[i];
        result.location /= part;
        if (!result.parent.valid()) {
            continue;
        }
        struct stat st {};
        if (::fstatat(result.parent.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) {
                refuse(messages::kPathHasLink);
            }
            if (!S_ISDIR(st.st_mode)) {
                refuse(messages::kSameNameFile);
            }
            result.parent = openChildDirectory(result.parent.get(), part, kDirFlags);
            continue;
        }
        if (!createParents) {
            result.parent.reset();
            continue;
        }
        if (::mkdirat(result.parent.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
            throwErrno(result.location.string());
        }
        result.parent = openChildDirectory(result.parent.get(), part, kDirFlags);
    }
    result.leaf = parts.back();
    result.location /= result.leaf;
    if (result.parent.valid()) {
        struct stat st {};
        if (::fstatat(result.parent.get(), result.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            refuse(messages::kPathHasLink);
        }
    }
    return result;
}

std::filesystem::path LocalStore::path(std::string_view relative, bool createParents) const
{
    return resolve(relative, createParents).location;
}

Bytes LocalStore::read(std::string_view relative, std::uint64_t limit) const
{
    return read(relative, limit, {});
}

namespace {

UniqueFd openForReading(const int parent, const std::string& leaf, const std::string& what)
{
    int fd = ::openat(parent, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP) {
            refuse(messages::kPathHasLink);
        }
        throwErrno(what);
    }
    return UniqueFd(fd);
}

// The attributes of an opened file that is to be read whole, after `check`
// has seen them: a folder, anything but a regular file, or a file over the
// limit is refused.
struct stat readableAttributes(int fd, std::uint64_t limit, const std::function<void(const FileAttributes&)>& check,
    const std::string& what)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throwErrno(what);
    }
    if (check) {
        check(attributesOf(st));
    }
    if (S_ISDIR(st.st_mode)) {
        throwErrno(EISDIR, what);
    }
    // Only a regular file reports a meaningful size; anything else counts as too large.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
        refuse(messages::kFileTooLarge);
    }
    return st;
}

Bytes readWhole(int fd, std::uint64_t limit, const struct stat& st, const std::string& what)
{
    Bytes data = readUpTo(fd, limit, static_cast<std::uint64_t>(st.st_size), what);
    if (data.size() > limit) {
        refuse(messages::kFileTooLarge);
    }
    return data;
}

// The whole content of the file `leaf` of the open folder `parent`: see
// LocalStore::read. `what` names it in errors.
Bytes readChild(int parent, const std::string& leaf, const std::string& what, std::uint64_t limit,
    const std::function<void(const FileAttributes&)>& check)
{
    UniqueFd file = openForReading(parent, leaf, what);
    const struct stat st = readableAttributes(file.get(), limit, check, what);
    return readWhole(file.get(), limit, st, what);
}

} // namespace

Bytes LocalStore::read(std::string_view relative, std::uint64_t limit,
    const std::function<void(const FileAttributes&)>& check) const
{
    Resolved target = resolve(relative, false);
    const std::string what = target.location.string();
    if (!target.parent.valid()) {
        throwErrno(ENOENT, what);
    }
    UniqueFd file = openForReading(target.parent.get(), target.leaf, what);
    const struct stat st = readableAttributes(file.get(), limit, check, what);
    return readWhole(file.get(), limit, st, what);
}

Bytes LocalStore::readSingleName(std::string_view relative, std::uint64_t limit,
    const std::function<void(const FileAttributes&)>& check) const
{
    // The link count of the opened file alone can be raced: when another name
    // is renamed over this one right after the open, the count of the file
    // held drops back to one while it is still the outside file. So what the
    // name leads to is compared with the file read, after the read.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        Resolved target = resolve(relative, false);
        const std::string what = target.location.string();
        if (!target.parent.valid()) {
            throwErrno(ENOENT, what);
        }
        UniqueFd file = openForReading(target.parent.get(), target.leaf, what);
        faultPoint("read.opened");
        const struct stat st = readableAttributes(file.get(), limit, check, what);
        if (st.st_nlink > 1) {
            refuse(messages::kPathHasLink);
        }
        Bytes data = readWhole(file.get(), limit, st, what);

        struct stat held {};
        struct stat named {};
        if (::fstat(file.get(), &held) != 0) {
            throwErrno(what);
        }
        const bool same = ::fstatat(target.parent.get(), target.leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0
            && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
        if (same) {
            if (held.st_nlink > 1) {
                refuse(messages::kPathHasLink);
            }
            return data;
        }
        // Replaced under its name meanwhile (an editor's save, or a swap):
        // what the name leads to now is read instead.
        if (attempt == kAttempts) {
            refuse(messages::kFileReplaced);
        }
    }
}

void LocalStore::write(std::string_view relative, std::string_view data, bool synchronise) const
{
    Resolved target = resolve(relative, true);
    const std::string what = target.location.string();
    TemporaryFile temporary(target.parent.get(), data, what, synchronise);
    faultPoint("write.synced");

    // A link or file may have appeared on the way while the data was written.
    Resolved again = resolve(relative, false);
    if (!again.parent.valid() || !sameDirectory(again.parent.get(), target.parent.get())) {
        refuse(messages::kSaveIncomplete);
    }
    if (::renameat(target.parent.get(), temporary.name().c_str(), target.parent.get(), target.leaf.c_str()) != 0) {
        refuse(messages::kSaveIncomplete);
    }
    temporary.placed();
    faultPoint("write.renamed");
    // The rename is only durable once the folder entry is on disk; a record that
    // vanished after a power loss would mislead recovery.
    if (synchronise) {
        syncDirectory(target.parent.get(), what);
    }
}

void LocalStore::append(std::string_view relative, std::string_view data) const
{
    Resolved target = resolve(relative, true);
    const std::string what = target.location.string();
    int fd = ::openat(target.parent.get(), target.leaf.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        if (errno == ELOOP) {
            refuse(messages::kPathHasLink);
        }
        throwErrno(what);
    }
    UniqueFd file(fd);
    writeAll(fd, data, what);
}

std::filesystem::path LocalStore::preserve(std::string_view relative, std::string_view data, unsigned mode) const
{
    Resolved target = resolve(relative, true);
    const std::string what = target.location.string();
    auto compareExisting = [&] {
        if (readExisting(target.parent.get(), target.leaf, what) != data) {
            refuse(messages::kPreserveDiffers);
        }
        return target.location;
    };
    struct stat st {};
    if (::fstatat(target.parent.get(), target.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return compareExisting();
    }
    // Written whole and synchronised before it gets its name, so a crash never
    // leaves a torn file that the write-once rule would then refuse forever.
    TemporaryFile temporary(target.parent.get(), data, what, true, static_cast<mode_t>(mode & 0777));
    faultPoint("preserve.synced");
    int rc = ::renameat2(target.parent.get(), temporary.name().c_str(), target.parent.get(), target.leaf.c_str(),
        RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        rc = ::linkat(target.parent.get(), temporary.name().c_str(), target.parent.get(), target.leaf.c_str(), 0);
    }
    if (rc != 0) {
        if (errno == EEXIST) {
            return compareExisting();
        }
        throwErrno(what);
    }
    if (::fstatat(target.parent.get(), temporary.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        temporary.placed(); // renamed, nothing left to remove
    }
    syncDirectory(target.parent.get(), what);
    return target.location;
}

namespace {

// True when the item under `name` is a regular file of exactly these bytes.
bool holds(int dir, const std::string& name, std::string_view bytes)
{
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != bytes.size()) {
        return false;
    }
    try {
        return readUpTo(fd, bytes.size(), bytes.size(), name) == bytes;
    } catch (const std::system_error&) {
        return false;
    }
}

// True when the regular file `name` has bytes that `kept` accepts. Swap files
// hold customer files, which are far below this size.
bool known(int dir, const std::string& name, const std::function<bool(const Bytes&)>& kept)
{
    constexpr std::uint64_t kLimit = 64ULL << 20;
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kLimit) {
        return false;
    }
    try {
        Bytes bytes = readUpTo(fd, kLimit, static_cast<std::uint64_t>(st.st_size), name);
        return bytes.size() <= kLimit && kept(bytes);
    } catch (const std::system_error&) {
        return false;
    }
}

// Gives displaced bytes a visible name beside the file they belong to, which
// says which one that is: `05-状态卡.md` keeps them as `05-状态卡.conflict-1a2b3c4d.md`.
// Returns the name they ended up under (their old one when no new name could
// be taken). `from` lies in `fromDir`, which may be another folder.
std::string keepAside(int fromDir, const std::string& from, int dir, const std::string& base)
{
    std::size_t dot = base.rfind('.');
    if (dot == 0 || dot == std::string::npos) {
        dot = base.size();
    }
    const bool fits = base.size() + 18 <= NAME_MAX;
    const std::string stem = fits ? base.substr(0, dot) : std::string("corvantile");
    const std::string extension = fits ? base.substr(dot) : std::string();
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = stem + ".conflict-" + uuid().substr(0, 8) + extension;
        if (::renameat2(fromDir, from.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
            return name;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return from;
}

struct InFlight {
    pid_t writer = 0;
    bool swap = false;
    std::string leaf; // the file a swap file was exchanged with; empty when unknown
};

// Swap files carry the name of the file they are exchanged with, so that bytes
// left in one by a killed writer can be kept beside that file.
std::string swapName(const std::string& staged, const std::string& leaf)
{
    std::string name = staged.substr(0, staged.size() - kStagedSuffix.size());
    if (name.size() + 1 + leaf.size() + kSwapSuffix.size() <= NAME_MAX) {
        name += "." + leaf;
    }
    return name + std::string(kSwapSuffix);
}

// The writer's process id from an in-flight name, whether it is a swap file,
// and the file it was exchanged with.
std::optional<InFlight> inFlightWriter(std::string_view name)
{
    if (name.substr(0, kStagePrefix.size()) != kStagePrefix) {
        return std::nullopt;
    }
    name.remove_prefix(kStagePrefix.size());
    bool swap = false;
    if (name.size() > kSwapSuffix.size() && name.substr(name.size() - kSwapSuffix.size()) == kSwapSuffix) {
        swap = true;
        name.remove_suffix(kSwapSuffix.size());
    } else if (name.size() > kStagedSuffix.size() && name.substr(name.size() - kStagedSuffix.size()) == kStagedSuffix) {
        name.remove_suffix(kStagedSuffix.size());
    } else {
        return std::nullopt;
    }
    std::string leaf;
    std::size_t dash = name.find('-');
    if (swap && dash != std::string_view::npos && name.size() > dash + 34 && name[dash + 33] == '.') {
        leaf = std::string(name.substr(dash + 34));
        name = name.substr(0, dash + 33);
    }
    if (dash == 0 || dash > 9 || dash == std::string_view::npos || name.size() - dash - 1 != 32) {
        return std::nullopt;
    }
    pid_t pid = 0;
    for (char c : name.substr(0, dash)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        pid = pid * 10 + (c - '0');
    }
    for (char c : name.substr(dash + 1)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return std::nullopt;
        }
    }
    if (pid <= 0 || leaf.find('/') != std::string::npos) {
        return std::nullopt;
    }
    return InFlight {pid, swap, std::move(leaf)};
}

enum class Holders { none, writers, unknown };

// Whether a descriptor open for writing exists anywhere for the file that
// `fd` (opened read-only) refers to: a read lease is granted only while none
// does (this process's own included), and is given back at once. Readers (a
// pager, `tail -f`, an indexer, a sync client) never count: they cannot write
// into a file that is no longer under its name. Short writers get a moment to
// finish. Where leases are refused, the answer is unknown and the caller
// relies on comparing the bytes alone: another owner's file without the lease
// capability (EACCES, EPERM), a file system without leases (EINVAL).
Holders writers(int fd)
{
    for (int attempt = 0;; ++attempt) {
        if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
            return Holders::none;
        }
        if (errno != EAGAIN && errno != EBUSY) {
            return Holders::unknown;
        }
        if (attempt == 4) {
            return Holders::writers;
        }
        ::usleep(2000);
    }
}

// The folder part of a relative name, with `/` and a trailing one ("" at the root).
std::string folderPart(std::string_view relative, const std::string& leaf)
{
    std::string folder(relative.substr(0, relative.size() - leaf.size()));
    std::replace(folder.begin(), folder.end(), '\\', '/');
    return folder;
}

// True when the open regular file holds exactly these bytes.
bool holdsOpen(int fd, std::string_view bytes, const std::string& what)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != bytes.size()) {
        return false;
    }
    try {
        return readUpTo(fd, bytes.size(), bytes.size(), what) == bytes;
    } catch (const std::system_error&) {
        return false;
    }
}

// A file taken away from its name (exchanged, or moved aside): whether a
// writer still holds it, and whether it holds exactly `expected`. A program
// that opened it for writing before (an appending shell, a logger, an editor
// keeping it open) would go on writing into it where nobody looks, so it may
// be given up only without one, and asked in that order: with no descriptor
// left to write through, and its name hidden, nothing can change it after the
// bytes are compared.
struct Displaced {
    Holders others = Holders::unknown;
    bool unchanged = false;
};

Displaced displaced(int dir, const std::string& name, std::string_view expected, const std::string& what)
{
    Displaced result;
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        UniqueFd file(fd);
        result.others = writers(fd);
        result.unchanged = result.others != Holders::writers && holdsOpen(fd, expected, what);
    }
    return result;
}

} // namespace

bool LocalStore::exchange(std::string_view relative, std::string_view expected, std::string_view data) const
{
    Resolved target = resolve(relative, false);
    const std::string what = target.location.string();
    if (!target.parent.valid()) {
        throwErrno(ENOENT, what);
    }
    const int dir = target.parent.get();
    const std::string& leaf = target.leaf;
    // The new inode takes the file's permission bits: a file shared with a
    // group stays shared.
    mode_t mode = 0600;
    if (struct stat st {}; ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        mode = st.st_mode & 0777;
    }
    TemporaryFile staged(dir, data, what, true, mode);
    // Renamed before the exchange: once exchanged, the name holds whatever was
    // in place, which may be someone else's save, so it is never swept away.
    std::string swap = swapName(staged.name(), leaf);
    staged.rename(swap, what);
    faultPoint("exchange.synced");

    Resolved again = resolve(relative, false);
    if (!again.parent.valid() || !sameDirectory(again.parent.get(), dir)) {
        refuse(messages::kSaveIncomplete);
    }
    if (::renameat2(dir, swap.c_str(), dir, leaf.c_str(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
            // A file system without an atomic exchange: the check is repeated
            // right before the rename, which narrows the window but cannot close it.
            if (!holds(dir, leaf, expected)) {
                return false;
            }
            if (::renameat(dir, swap.c_str(), dir, leaf.c_str()) != 0) {
                refuse(messages::kSaveIncomplete);
            }
            staged.placed();
            syncDirectory(dir, what);
            return true;
        }
        if (error == ENOENT) {
            throwErrno(error, what);
        }
        refuse(messages::kSaveIncomplete);
    }
    staged.placed();
    faultPoint("exchange.swapped");

    const Displaced old = displaced(dir, swap, expected, what);
    faultPoint("exchange.checked");
    if (old.unchanged) {
        ::unlinkat(dir, swap.c_str(), 0);
        faultPoint("exchange.done");
        syncDirectory(dir, what);
        return true;
    }
    // Another program saved the file just before the exchange, or still has
    // it open for writing: its file goes back.
    bool restored = false;
    if (::renameat2(dir, swap.c_str(), dir, leaf.c_str(), RENAME_EXCHANGE) == 0) {
        if (holds(dir, swap, data)) {
            ::unlinkat(dir, swap.c_str(), 0);
            restored = true;
        }
    } else if (errno == ENOENT && ::renameat2(dir, swap.c_str(), dir, leaf.c_str(), RENAME_NOREPLACE) == 0) {
        restored = true; // the new content was removed meanwhile; the other bytes take its place
    }
    if (!restored) {
        // Yet another change landed in between: both versions stay.
        std::string kept = keepAside(dir, swap, dir, leaf);
        try {
            syncDirectory(dir, what);
        } catch (const std::system_error&) {
            // The error below matters more than the flush.
        }
        throw NativeError(messages::kConflictKept + folderPart(relative, leaf) + kept);
    }
    syncDirectory(dir, what);
    if (old.others == Holders::writers) {
        throw FileInUse();
    }
    return false;
}

bool LocalStore::moveAside(std::string_view relative, std::string_view aside, std::string_view expected) const
{
    Resolved source = resolve(relative, false);
    Resolved target = resolve(aside, true);
    const std::string what = source.location.string();
    if (!source.parent.valid()) {
        throwErrno(ENOENT, what);
    }
    const int from = source.parent.get();
    const int to = target.parent.get();
    if (::renameat2(from, source.leaf.c_str(), to, target.leaf.c_str(), RENAME_NOREPLACE) != 0) {
        throwErrno(what);
    }
    faultPoint("aside.moved");

    const Displaced moved = displaced(to, target.leaf, expected, what);
    if (moved.unchanged) {
        syncDirectory(to, what);
        if (!sameDirectory(from, to)) {
            syncDirectory(from, what);
        }
        return true;
    }
    if (::renameat2(to, target.leaf.c_str(), from, source.leaf.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EEXIST) {
            throwErrno(what);
        }
        // A new file took the name meanwhile: it stays, and the moved one is
        // put beside it where the user sees both.
        std::string kept = keepAside(to, target.leaf, from, source.leaf);
        try {
            syncDirectory(from, what);
        } catch (const std::system_error&) {
            // The error below matters more than the flush.
        }
        throw NativeError(messages::kConflictKept + folderPart(relative, source.leaf) + kept);
    }
    syncDirectory(from, what);
    if (!sameDirectory(from, to)) {
        syncDirectory(to, what);
    }
    if (moved.others == Holders::writers) {
        throw FileInUse();
    }
    return false;
}

std::size_t LocalStore::clearAbandoned(std::string_view folder, const std::function<bool(const Bytes&)>& kept,
    std::vector<std::string>* keptAside) const
{
    UniqueFd dir;
    if (folder.empty()) {
        dir = openRoot();
    } else {
        Resolved target = resolve(folder, false);
        struct stat st {};
        if (!target.parent.valid() || ::fstatat(target.parent.get(), target.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISDIR(st.st_mode)) {
            return 0;
        }
        dir = openChildDirectory(target.parent.get(), target.leaf, kDirFlags);
    }
    std::size_t cleared = 0;
    for (const auto& entry : listDirectory(dir.get(), false, std::string(folder))) {
        auto writer = entry.type == FileType::regular ? inFlightWriter(entry.name) : std::nullopt;
        // Only a writer that is known to be gone: a running one (or one this
        // process cannot signal) may still be about to use its file.
        if (!writer || writer->writer == ::getpid() || ::kill(writer->writer, 0) == 0 || errno != ESRCH) {
            continue;
        }
        if (writer->swap) {
            if (kept && known(dir.get(), entry.name, kept)) {
                if (::unlinkat(dir.get(), entry.name.c_str(), 0) == 0) {
                    ++cleared;
                }
            } else if (std::string name = keepAside(
                           dir.get(), entry.name, dir.get(), writer->leaf.empty() ? "corvantile" : writer->leaf);
                       name != entry.name) {
                ++cleared;
                if (keptAside) {
                    std::string relative(folder);
                    std::replace(relative.begin(), relative.end(), '\\', '/');
                    keptAside->push_back(relative.empty() ? name : relative + "/" + name);
                }
            }
        } else if (::unlinkat(dir.get(), entry.name.c_str(), 0) == 0) {
            ++cleared;
        }
    }
    return cleared;
}

std::optional<FileAttributes> LocalStore::attributes(std::string_view relative) const
{
    Resolved target = resolve(relative, false);
    if (!target.parent.valid()) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstatat(target.parent.get(), target.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        throwErrno(target.location.string());
    }
    return attributesOf(st);
}

bool LocalStore::exists(std::string_view relative) const
{
    try {
        return attributes(relative).has_value();
    } catch (const NativeError&) {
        return false;
    } catch (const std::system_error&) {
        return false;
    }
}

std::optional<StoreDirectory> LocalStore::directory(std::string_view relative) const
{
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (relative.empty()) {
        int fd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            throwErrno(m_root.string());
        }
        return StoreDirectory(UniqueFd(fd), "");
    }
    Resolved target = resolve(relative, false);
    if (!target.parent.valid()) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstatat(target.parent.get(), target.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throwErrno(target.location.string());
    }
    if (!S_ISDIR(st.st_mode)) {
        throwErrno(ENOTDIR, target.location.string());
    }
    std::string name(relative);
    for (char& c : name) {
        if (c == '\\') {
            c = '/';
        }
    }
    return StoreDirectory(openChildDirectory(target.parent.get(), target.leaf, flags), std::move(name));
}

std::optional<std::vector<FileEntry>> LocalStore::list(std::string_view relative, bool withAttributes) const
{
    auto folder = directory(relative);
    if (!folder) {
        return std::nullopt;
    }
    return folder->entries(withAttributes);
}

void LocalStore::createDirectory(std::string_view relative) const
{
    Resolved target = resolve(relative, false);
    if (!target.parent.valid()) {
        throwErrno(ENOENT, target.location.string());
    }
    if (::mkdirat(target.parent.get(), target.leaf.c_str(), 0777) != 0) {
        throwErrno(target.location.string());
    }
}

void LocalStore::rename(std::string_view from, std::string_view to, bool replace) const
{
    Resolved source = resolve(from, false);
    Resolved target = resolve(to, true);
    if (!source.parent.valid()) {
        throwErrno(ENOENT, source.location.string());
    }
    int rc = ::renameat2(source.parent.get(), source.leaf.c_str(), target.parent.get(), target.leaf.c_str(),
        replace ? 0 : RENAME_NOREPLACE);
    if (rc != 0) {
        throwErrno(target.location.string());
    }
    faultPoint("rename.done");
    syncDirectory(target.parent.get(), target.location.string());
    if (!sameDirectory(source.parent.get(), target.parent.get())) {
        syncDirectory(source.parent.get(), source.location.string());
    }
}

UniqueFd LocalStore::openLockFile(std::string_view relative) const
{
    Resolved target = resolve(relative, true);
    int fd = ::openat(target.parent.get(), target.leaf.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throwErrno(target.location.string());
    }
    return UniqueFd(fd);
}

std::vector<FileEntry> StoreDirectory::entries(bool withAttributes) const
{
    return listDirectory(m_fd.get(), withAttributes, m_relative.empty() ? std::string(".") : m_relative);
}

FileType StoreDirectory::type(std::string_view name) const
{
    std::string child(name);
    struct stat st {};
    if (::fstatat(m_fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return FileType::missing;
    }
    return typeOf(st.st_mode);
}

std::optional<FileAttributes> StoreDirectory::attributes(std::string_view name) const
{
    std::string child(name);
    struct stat st {};
    if (::fstatat(m_fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return attributesOf(st);
}

std::optional<StoreDirectory> StoreDirectory::child(std::string_view name) const
{
    std::string child(name);
    struct stat st {};
    if (::fstatat(m_fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    if (S_ISLNK(st.st_mode)) {
        refuse(messages::kPathHasLink);
    }
    if (!S_ISDIR(st.st_mode)) {
        refuse(messages::kSameNameFile);
    }
    std::string relative = m_relative.empty() ? child : m_relative + "/" + child;
    return StoreDirectory(openChildDirectory(m_fd.get(), child, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
        std::move(relative));
}

void StoreDirectory::moveTo(std::string_view name, const StoreDirectory& target, std::string_view newName) const
{
    // Names of direct children only: nothing that walks elsewhere.
    if (components(name).size() != 1 || components(newName).size() != 1) {
        refuse(messages::kPathUnsupported);
    }
    const std::string from(name);
    const std::string to(newName);
    if (::renameat2(m_fd.get(), from.c_str(), target.m_fd.get(), to.c_str(), RENAME_NOREPLACE) != 0) {
        throwErrno(target.m_relative + "/" + to);
    }
    faultPoint("rename.done");
}

Bytes StoreDirectory::read(std::string_view name, std::uint64_t limit,
    const std::function<void(const FileAttributes&)>& check) const
{
    if (components(name).size() != 1) {
        refuse(messages::kPathUnsupported);
    }
    const std::string leaf(name);
    return readChild(m_fd.get(), leaf, m_relative.empty() ? leaf : m_relative + "/" + leaf, limit, check);
}

void StoreDirectory::synchronise() const
{
    syncDirectory(m_fd.get(), m_relative);
}

} // namespace corvantile
