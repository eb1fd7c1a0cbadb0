#include "core/products/PackageArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/foundation/NativeError.h"
#include "core/products/AppBundle.h"
#include "core/products/ProductsMessages.h"

namespace corvantile {

namespace {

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

// A link target, taken relative to the folder that holds the link, must not
// climb above the staging folder at any step.
bool linkStaysInside(const std::vector<std::string>& linkParts, const std::string& target)
{
    if (target.empty() || target.front() == '/') {
        return false;
    }
    std::size_t depth = linkParts.size() - 1;
    std::size_t start = 0;
    while (start <= target.size()) {
        const auto end = std::min(target.find('/', start), target.size());
        const std::string part = target.substr(start, end - start);
        if (part == "..") {
            if (depth == 0) {
                return false;
            }
            --depth;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

} // namespace

void extractPackage(const std::filesystem::path& package, const std::filesystem::path& staging)
{
    std::error_code error;
    const std::filesystem::path root = std::filesystem::canonical(staging, error);
    if (error) {
        refuse();
    }

    ReadArchive reader(archive_read_new(), archive_read_free);
    WriteArchive writer(archive_write_disk_new(), archive_write_free);
    if (!reader || !writer) {
        throw std::bad_alloc();
    }
    archive_read_support_format_zip(reader.get());
    archive_read_support_filter_none(reader.get());
    // PERM is safe here only because every entry's mode is reduced to the plain
    // permission bits below; owners are never restored.
    archive_write_disk_set_options(writer.get(),
        ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS
            | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_filename(reader.get(), package.c_str(), 65536) != ARCHIVE_OK) {
        refuse();
    }

    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status != ARCHIVE_OK) {
            refuse();
        }
        const char* rawName = archive_entry_pathname(entry);
        auto parts = safeComponents(rawName ? rawName : "");
        if (!parts || archive_entry_hardlink(entry) != nullptr) {
            refuse();
        }
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !linkStaysInside(*parts, target)) {
                refuse();
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            refuse();
        }
        std::filesystem::path destination = root;
        for (const std::string& part : *parts) {
            destination /= part;
        }
        archive_entry_set_pathname(entry, destination.c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_uid(entry, ::getuid());
        archive_entry_set_gid(entry, ::getgid());
        if (type == AE_IFDIR) {
            archive_entry_set_perm(entry, (archive_entry_perm(entry) | 0700) & 0777);
        }
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            refuse();
        }
        if (type == AE_IFREG && archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF) {
                    break;
                }
                if (read != ARCHIVE_OK || archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    refuse();
                }
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            refuse();
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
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

    WriteArchive writer(archive_write_new(), archive_write_free);
    if (!writer) {
        throw std::bad_alloc();
    }
    const auto check = [&](int status, const char* what) {
        if (status != ARCHIVE_OK) {
            const char* text = archive_error_string(writer.get());
            throw std::runtime_error(std::string(what) + ": " + (text ? text : "libarchive"));
        }
    };
    check(archive_write_set_format_zip(writer.get()), "zip format");
    check(archive_write_open_filename(writer.get(), zip.c_str()), zip.string().c_str());

    for (const auto& item : items) {
        struct stat st { };
        if (::lstat(item.c_str(), &st) != 0) {
            throw std::runtime_error("cannot read " + item.string());
        }
        Entry entry(archive_entry_new(), archive_entry_free);
        std::string name = prefix + item.lexically_relative(folder).generic_string();
        std::string data;
        if (S_ISDIR(st.st_mode)) {
            name += '/';
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), 0755);
        } else if (S_ISLNK(st.st_mode)) {
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_perm(entry.get(), 0755);
            archive_entry_set_symlink(entry.get(), std::filesystem::read_symlink(item).c_str());
        } else if (S_ISREG(st.st_mode)) {
            data = readFileBytes(item, std::uint64_t(1) << 31);
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), (st.st_mode & 0111) ? 0755 : 0644);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
        } else {
            throw std::runtime_error("unsupported item " + item.string());
        }
        archive_entry_set_pathname(entry.get(), name.c_str());
        archive_entry_set_mtime(entry.get(), kFixedTime, 0);
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        check(archive_write_header(writer.get(), entry.get()), name.c_str());
        if (!data.empty()
            && archive_write_data(writer.get(), data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
            check(ARCHIVE_FATAL, name.c_str());
        }
    }
    check(archive_write_close(writer.get()), zip.string().c_str());
}

} // namespace corvantile
