#include "core/products/PackageArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/foundation/NativeError.h"
#include "core/products/AppBundle.h"
#include "core/products/ProductsMessages.h"
#include "core/products/ArchiveLibrary.h"

namespace corvantile {

namespace {

const ArchiveLibrary& lib()
{
    return archiveLibrary();
}

// 1980-01-01T00:00:00Z, the earliest time a ZIP entry can carry.
constexpr time_t kFixedTime = 315532800;

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;
using Entry = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

[[noreturn]] void refuse()
{
    throw NativeError(messages::kSystemOperation);
}

// Splits a relative name into its components; nullopt for anything that could
// leave the folder or is not plainly relative.
std::optional<std::vector<std::string>> safeComponents(const std::string& name)
{
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto end = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, end - start);
        if (part == "..") {
            return std::nullopt;
        }
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    if (parts.empty()) {
        return std::nullopt;
    }
    return parts;
}

// Links are followed by hand; a chain longer than this is refused like the
// kernel's own loop limit.
constexpr int kMaxLinkHops = 40;

// What has been unpacked so far, as far as where links lead is concerned: the
// target of every link, by its path. Files and folders never redirect a path.
class LinkMap {
public:
    using Path = std::vector<std::string>;

    // True when a prefix of `path` (the path itself excluded) is a link.
    bool throughLink(const Path& path) const
    {
        for (std::size_t length = 1; length < path.size(); ++length) {
            if (m_links.count(Path(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(length))) != 0) {
                return true;
            }
        }
        return false;
    }

    bool isLink(const Path& path) const { return m_links.count(path) != 0; }

    // Adds a link; false when it, or any link before it, then leads outside.
    // A later link can change where an earlier one leads, so all are followed
    // again.
    bool add(const Path& path, const std::string& target)
    {
        m_links.emplace(path, target);
        for (const auto& [link, linkTarget] : m_links) {
            if (!staysInside(link, linkTarget)) {
                return false;
            }
        }
        return true;
    }

private:
    // Follows the target step by step from the folder holding the link, through
    // the links known so far; every step must stay inside the link's top-level
    // folder. A part not unpacked yet is taken as a folder: if a link appears
    // there later, `add` follows everything again.
    bool staysInside(const Path& link, const std::string& target) const
    {
        if (link.size() < 2 || target.empty() || target.front() == '/') {
            return false;
        }
        Path place(link.begin(), link.end() - 1);
        std::deque<std::string> pending = parts(target);
        int hops = 0;
        while (!pending.empty()) {
            const std::string part = std::move(pending.front());
            pending.pop_front();
            if (part.empty() || part == ".") {
                continue;
            }
            if (part == "..") {
                if (place.size() <= 1) {
                    return false;
                }
                place.pop_back();
                continue;
            }
            place.push_back(part);
            const auto found = m_links.find(place);
            if (found == m_links.end()) {
                continue;
            }
            if (++hops > kMaxLinkHops || found->second.empty() || found->second.front() == '/') {
                return false;
            }
            place.pop_back();
            const std::deque<std::string> next = parts(found->second);
            pending.insert(pending.begin(), next.begin(), next.end());
        }
        return true;
    }

    static std::deque<std::string> parts(const std::string& text)
    {
        std::deque<std::string> result;
        std::size_t start = 0;
        while (start <= text.size()) {
            const auto end = std::min(text.find('/', start), text.size());
            result.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return result;
    }

    std::map<Path, std::string> m_links;
};

} // namespace

void extractPackage(std::string_view package, const std::filesystem::path& staging)
{
    std::error_code error;
    const std::filesystem::path root = std::filesystem::canonical(staging, error);
    if (error) {
        refuse();
    }

    ReadArchive reader(lib().archive_read_new(), lib().archive_read_free);
    WriteArchive writer(lib().archive_write_disk_new(), lib().archive_write_free);
    if (!reader || !writer) {
        throw std::bad_alloc();
    }
    lib().archive_read_support_format_zip(reader.get());
    lib().archive_read_support_filter_none(reader.get());
    // PERM is safe here only because every entry's mode is reduced to the plain
    // permission bits below; owners are never restored.
    lib().archive_write_disk_set_options(writer.get(),
        ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS
            | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (lib().archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
        refuse();
    }

    LinkMap links;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = lib().archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status != ARCHIVE_OK) {
            refuse();
        }
        const char* rawName = lib().archive_entry_pathname(entry);
        auto parts = safeComponents(rawName ? rawName : "");
        // An entry may neither go through a link nor replace one: either would
        // change where something already unpacked leads.
        if (!parts || lib().archive_entry_hardlink(entry) != nullptr || links.throughLink(*parts) || links.isLink(*parts)) {
            refuse();
        }
        const mode_t type = lib().archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = lib().archive_entry_symlink(entry);
            if (!target || !links.add(*parts, target)) {
                refuse();
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            refuse();
        }
        std::filesystem::path destination = root;
        for (const std::string& part : *parts) {
            destination /= part;
        }
        lib().archive_entry_set_pathname(entry, destination.c_str());
        lib().archive_entry_set_perm(entry, lib().archive_entry_perm(entry) & 0777);
        lib().archive_entry_set_uid(entry, ::getuid());
        lib().archive_entry_set_gid(entry, ::getgid());
        if (type == AE_IFDIR) {
            lib().archive_entry_set_perm(entry, (lib().archive_entry_perm(entry) | 0700) & 0777);
        }
        if (lib().archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            refuse();
        }
        if (type == AE_IFREG && lib().archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int read = lib().archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF) {
                    break;
                }
                if (read != ARCHIVE_OK || lib().archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    refuse();
                }
            }
        }
        if (lib().archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            refuse();
        }
    }
    if (lib().archive_write_close(writer.get()) != ARCHIVE_OK) {
        refuse();
    }
}

void writePackage(const std::filesystem::path& folder, const std::filesystem::path& zip, const std::string& prefix)
{
    std::vector<std::filesystem::path> items;
    for (auto it = std::filesystem::recursive_directory_iterator(folder);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        items.push_back(it->path());
    }
    std::sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
        return a.lexically_relative(folder).generic_string() < b.lexically_relative(folder).generic_string();
    });

    WriteArchive writer(lib().archive_write_new(), lib().archive_write_free);
    if (!writer) {
        throw std::bad_alloc();
    }
    const auto check = [&](int status, const char* what) {
        if (status != ARCHIVE_OK) {
            const char* text = lib().archive_error_string(writer.get());
            throw std::runtime_error(std::string(what) + ": " + (text ? text : "libarchive"));
        }
    };
    check(lib().archive_write_set_format_zip(writer.get()), "zip format");
    check(lib().archive_write_open_filename(writer.get(), zip.c_str()), zip.string().c_str());

    for (const auto& item : items) {
        struct stat st { };
        if (::lstat(item.c_str(), &st) != 0) {
            throw std::runtime_error("cannot read " + item.string());
        }
        Entry entry(lib().archive_entry_new(), lib().archive_entry_free);
        std::string name = prefix + item.lexically_relative(folder).generic_string();
        std::string data;
        if (S_ISDIR(st.st_mode)) {
            name += '/';
            lib().archive_entry_set_filetype(entry.get(), AE_IFDIR);
            lib().archive_entry_set_perm(entry.get(), 0755);
        } else if (S_ISLNK(st.st_mode)) {
            lib().archive_entry_set_filetype(entry.get(), AE_IFLNK);
            lib().archive_entry_set_perm(entry.get(), 0755);
            lib().archive_entry_set_symlink(entry.get(), std::filesystem::read_symlink(item).c_str());
        } else if (S_ISREG(st.st_mode)) {
            data = readFileBytes(item, std::uint64_t(1) << 31);
            lib().archive_entry_set_filetype(entry.get(), AE_IFREG);
            lib().archive_entry_set_perm(entry.get(), (st.st_mode & 0111) ? 0755 : 0644);
            lib().archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
        } else {
            throw std::runtime_error("unsupported item " + item.string());
        }
        lib().archive_entry_set_pathname(entry.get(), name.c_str());
        lib().archive_entry_set_mtime(entry.get(), kFixedTime, 0);
        lib().archive_entry_set_uid(entry.get(), 0);
        lib().archive_entry_set_gid(entry.get(), 0);
        check(lib().archive_write_header(writer.get(), entry.get()), name.c_str());
        if (!data.empty()
            && lib().archive_write_data(writer.get(), data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
            check(ARCHIVE_FATAL, name.c_str());
        }
    }
    check(lib().archive_write_close(writer.get()), zip.string().c_str());
}

} // namespace corvantile
