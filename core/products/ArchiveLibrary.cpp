/*
 * Resolves the libarchive functions listed in ArchiveLibrary from the shared library at run time,
 * at most once per process. archiveLibrary keeps the table in a function-local optional guarded by
 * a mutex: the first caller loads it, and every later caller gets the same table. loadLibrary
 * turns any runtime_error from opening the library or resolving a symbol into NativeError. Because
 * the optional stays empty when loading fails, the next call tries again.
 */
#include "core/products/ArchiveLibrary.h"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/foundation/NativeError.h"
#include "core/foundation/SharedLibrary.h"
#include "core/products/ProductsMessages.h"

namespace corvantile {

namespace {

// The soname of libarchive 3, whose interface the header describes.
static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000);
// The static_assert above ties this soname to the major version of the header the struct's
// function types come from.
constexpr const char* kLibrary = "libarchive.so.13";

ArchiveLibrary loadLibrary()
{
    try {
        const SharedLibrary shared(kLibrary);
        ArchiveLibrary library;
        // The generic lambda passes each member by reference, with the exported name, so every
        // symbol is looked up with the exact pointer type declared for it.
        auto load = [&shared](auto& function, const char* name) { shared.load(function, name); };
        load(library.archive_entry_filetype, "archive_entry_filetype");
        load(library.archive_entry_free, "archive_entry_free");
        load(library.archive_entry_hardlink, "archive_entry_hardlink");
        load(library.archive_entry_new, "archive_entry_new");
        load(library.archive_entry_pathname, "archive_entry_pathname");
        load(library.archive_entry_perm, "archive_entry_perm");
        load(library.archive_entry_set_filetype, "archive_entry_set_filetype");
        load(library.archive_entry_set_gid, "archive_entry_set_gid");
        load(library.archive_entry_set_mtime, "archive_entry_set_mtime");
        load(library.archive_entry_set_pathname, "archive_entry_set_pathname");
        load(library.archive_entry_set_perm, "archive_entry_set_perm");
        load(library.archive_entry_set_size, "archive_entry_set_size");
        load(library.archive_entry_set_symlink, "archive_entry_set_symlink");
        load(library.archive_entry_set_uid, "archive_entry_set_uid");
        load(library.archive_entry_size, "archive_entry_size");
        load(library.archive_entry_symlink, "archive_entry_symlink");
        load(library.archive_error_string, "archive_error_string");
        load(library.archive_read_data_block, "archive_read_data_block");
        load(library.archive_read_free, "archive_read_free");
        load(library.archive_read_new, "archive_read_new");
        load(library.archive_read_next_header, "archive_read_next_header");
        load(library.archive_read_open_memory, "archive_read_open_memory");
        load(library.archive_read_support_filter_none, "archive_read_support_filter_none");
        load(library.archive_read_support_format_zip, "archive_read_support_format_zip");
        load(library.archive_write_close, "archive_write_close");
        load(library.archive_write_data, "archive_write_data");
        load(library.archive_write_data_block, "archive_write_data_block");
        load(library.archive_write_disk_new, "archive_write_disk_new");
        load(library.archive_write_disk_set_options, "archive_write_disk_set_options");
        load(library.archive_write_finish_entry, "archive_write_finish_entry");
        load(library.archive_write_free, "archive_write_free");
        load(library.archive_write_header, "archive_write_header");
        load(library.archive_write_new, "archive_write_new");
        load(library.archive_write_open_filename, "archive_write_open_filename");
        load(library.archive_write_set_format_zip, "archive_write_set_format_zip");
        // The table is returned only after every symbol has been resolved, so a partly filled
        // table never reaches archiveLibrary.
        return library;
    } catch (const std::runtime_error&) {
        throw NativeError(messages::kArchiveUnavailable);
    }
}

} // namespace

const ArchiveLibrary& archiveLibrary()
{
    // The lock is held during loading, so concurrent first callers wait for the single load
    // instead of each opening the library.
    static std::mutex mutex;
    static std::optional<ArchiveLibrary> library;
    std::lock_guard lock(mutex);
    if (!library) {
        // If loadLibrary throws, the optional stays empty and the exception goes to the caller.
        library = loadLibrary();
    }
    // The static optional is never reset, so the returned reference stays valid for the rest of
    // the program.
    return *library;
}

} // namespace corvantile
