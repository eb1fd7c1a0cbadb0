#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/NativeError.h"
#include "core/foundation/Records.h"
#include "core/foundation/SystemError.h"
#include "core/foundation/UniqueFd.h"

namespace corvantile {

enum class FileType { missing, regular, directory, symlink, other };

struct FileEntry {
    std::string name;
    FileType type = FileType::other;
    // Filled only when attributes were asked for.
    std::uint64_t size = 0;
    std::int64_t modifiedNanos = 0; // content modification time; INT64_MIN when unknown
    std::uint64_t inode = 0;
    std::int64_t changedNanos = 0; // status change time
};

struct FileAttributes {
    FileType type = FileType::missing;
    std::uint64_t size = 0;
    std::int64_t modifiedNanos = 0;
    unsigned mode = 0; // permission bits
    std::uint64_t links = 1; // names of the file (hard links)
    std::uint64_t inode = 0;
    std::int64_t changedNanos = 0; // status change time
};

class StoreDirectory;

// Another program holds a file open for writing, so what it writes later would
// be lost if the file were replaced or taken away now. The sentence is
// "客户文件正被其他程序使用，已停止写入，请关闭后重试"; callers tell this
// refusal apart by its type, as nothing was changed and trying again later may
// succeed.
class FileInUse : public NativeError {
public:
    FileInUse();
};

// The confined file store. Every file the core touches inside a managed folder is
// reached through it: names are relative to the canonical root, may use `/` or `\`,
// and never pass through a symbolic link or lead outside the root.
//
// Resolution walks the path one component at a time through directory
// descriptors opened with O_NOFOLLOW, so a link swapped in by another process
// between a check and a use can never redirect an operation outside the root.
//
// Refusals raise NativeError with the store's fixed sentences; every other
// file-system failure raises std::system_error with the platform's wording. The
// store holds no lock and no open descriptor between calls.
class LocalStore {
public:
    // Creates the folder (and its parents) if needed and keeps its canonical form.
    explicit LocalStore(const std::filesystem::path& root);

    const std::filesystem::path& root() const noexcept { return m_root; }

    // Validates the relative name and returns the root joined with it; with
    // `createParents` the missing intermediate folders are created.
    std::filesystem::path path(std::string_view relative, bool createParents = false) const;

    // The whole content of an existing file of at most `limit` bytes.
    Bytes read(std::string_view relative, std::uint64_t limit) const;
    // The same, after `check` has seen the attributes of the very file that is
    // then read (one descriptor: a rename in between changes nothing); `check`
    // refuses by raising.
    Bytes read(std::string_view relative, std::uint64_t limit,
        const std::function<void(const FileAttributes&)>& check) const;

    // read() for a file whose bytes are copied or indexed: a file with a second
    // name (a hard link, which may live anywhere, outside the root too) is
    // refused with the link refusal, as a symbolic link is. After the read the
    // name must still lead to the very file read, and that file still have no
    // other name, so a name swapped meanwhile never brings in another file's
    // bytes: a file replaced under its name is read again, and one replaced on
    // every try raises "文件正被其他程序替换，请稍后重试".
    Bytes readSingleName(std::string_view relative, std::uint64_t limit,
        const std::function<void(const FileAttributes&)>& check = {}) const;

    // Atomically creates or replaces the file (mode 0600): a synchronised temporary
    // file renamed over the target, then the folder synchronised. Without
    // `synchronise` nothing is forced to disk (still atomic for readers): only for
    // status files whose loss on power failure is harmless.
    void write(std::string_view relative, std::string_view data, bool synchronise = true) const;

    // Appends to a file (created with mode 0600 when missing) in one write
    // call, nothing forced to disk: only for records whose loss or a torn last
    // line is harmless.
    void append(std::string_view relative, std::string_view data) const;

    // Write-once: creates the file (mode 0600, or `mode`'s permission bits)
    // atomically when nothing is there, accepts identical existing bytes,
    // refuses different ones.
    std::filesystem::path preserve(std::string_view relative, std::string_view data, unsigned mode = 0600) const;

    // Replaces an existing file with `data` (keeping the file's permission bits)
    // only if it still holds exactly `expected`, with no window between the
    // check and the replacement: the new content, synchronised beside the file,
    // is exchanged with it in one step, and what came out is compared
    // afterwards. Returns false when the file did not hold `expected`; it is
    // then as the other program left it. When another program still holds the
    // file open for writing (it could write into it later), the file goes back
    // as well and FileInUse is raised; readers do not count.
    // Bytes other than `expected` and `data` are never removed: when a further
    // change lands between the exchange and the exchange back, the displaced
    // bytes are kept beside the file under a conflict name, and the NativeError
    // names it. A missing file raises the platform's error.
    bool exchange(std::string_view relative, std::string_view expected, std::string_view data) const;

    // Takes an existing file away from its name to `aside` (a new name in the
    // store, never replacing anything; its folders are created), keeping it
    // there only if it holds exactly `expected` and no other program holds it
    // open for writing (what it wrote later would land where nobody looks).
    // Otherwise the file goes back under its name: false when it held other
    // bytes, FileInUse when a writer holds it. When a new file took the name
    // meanwhile, the moved file is kept beside it under a conflict name and
    // NativeError "文件被其他程序同时修改，已停止写入，另一份内容已另存为：" with
    // that name is raised. A missing file raises the platform's error.
    bool moveAside(std::string_view relative, std::string_view aside, std::string_view expected) const;

    // Clears the in-flight files of writers that no longer run from one folder
    // ("" is the root): staged copies of new content are removed; a swap file
    // (which may hold someone else's bytes) is removed only when `kept` says its
    // bytes are kept elsewhere, and otherwise gets a visible conflict name beside
    // the file it belongs to (`05-状态卡.conflict-1a2b3c4d.md`), added to
    // `keptAside` as a relative name with `/`. Files of running writers and
    // everything else stay; a missing folder is fine. Returns how many files
    // were cleared.
    std::size_t clearAbandoned(std::string_view folder, const std::function<bool(const Bytes&)>& kept = {},
        std::vector<std::string>* keptAside = nullptr) const;

    // Attributes of the item itself (links not followed); nullopt when nothing is
    // there. Path refusals are raised.
    std::optional<FileAttributes> attributes(std::string_view relative) const;

    // True when the name passes the path rules and something exists there.
    bool exists(std::string_view relative) const;

    // Entries of a folder (all of them, hidden ones included, in listing order);
    // nullopt when nothing exists there. "" names the root.
    std::optional<std::vector<FileEntry>> list(std::string_view relative, bool withAttributes = false) const;

    // An open folder for walking a tree without resolving every path again;
    // nullopt when nothing exists there. "" names the root.
    std::optional<StoreDirectory> directory(std::string_view relative) const;

    // Creates one folder; its parent must exist. An existing item raises EEXIST.
    void createDirectory(std::string_view relative) const;

    // Renames inside the store in one call. Without `replace` an existing target
    // is never replaced (EEXIST).
    void rename(std::string_view from, std::string_view to, bool replace) const;

    // Opens (creating with mode 0600) a file for reading and writing without
    // following a link at its name; used for advisory locks. Parents are created.
    UniqueFd openLockFile(std::string_view relative) const;

private:
    struct Resolved;
    Resolved resolve(std::string_view relative, bool createParents) const;
    UniqueFd openRoot() const;

    std::filesystem::path m_root;
};

// A folder opened inside a store. Children are opened relative to it, never by
// path, and never through a link. Move-only.
class StoreDirectory {
public:
    StoreDirectory(UniqueFd fd, std::string relative) : m_fd(std::move(fd)), m_relative(std::move(relative)) {}

    // Relative name of this folder inside the store ("" for the root), with `/`.
    const std::string& relative() const noexcept { return m_relative; }

    std::vector<FileEntry> entries(bool withAttributes = false) const;

    // Type of a direct child, links not followed.
    FileType type(std::string_view name) const;

    // Attributes of a direct child, links not followed; nullopt when missing.
    std::optional<FileAttributes> attributes(std::string_view name) const;

    // A direct child folder; nullopt when missing. A link raises the link refusal,
    // a non-folder the same-name refusal.
    std::optional<StoreDirectory> child(std::string_view name) const;

    // The whole content of the direct child file `name`, as LocalStore::read
    // reads it, without resolving the folder's path again.
    Bytes read(std::string_view name, std::uint64_t limit,
        const std::function<void(const FileAttributes&)>& check = {}) const;

    // Moves the direct child `name` into `target` (a folder of the same store)
    // as `newName`, in one rename that never replaces (EEXIST). Neither folder
    // is synchronised: the caller calls synchronise() on both before anything
    // relies on the move being on disk (until then a power loss may undo the
    // move, never split it). For moving many files with one sync per folder.
    void moveTo(std::string_view name, const StoreDirectory& target, std::string_view newName) const;
    // Forces the folder's entries to disk.
    void synchronise() const;

private:
    UniqueFd m_fd;
    std::string m_relative;
};

} // namespace corvantile
