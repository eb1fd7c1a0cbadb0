/*
 * Builds a record of every non-folder item under a bundle, keyed by its path relative to the
 * bundle with forward slashes. It writes that record as the seal file and later compares a fresh
 * record with the stored one. seal and verifySeal both go through sealOf, so what is written and
 * what is compared come from the same walk.
 */
#include "core/products/BundleSeal.h"

#include <sys/stat.h>

#include <fstream>

#include "core/foundation/Digest.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/SystemError.h"
#include "core/products/AppBundle.h"
#include "core/products/ProductsMessages.h"

namespace corvantile::bundle {

namespace {

// Largest number of bytes read from one regular file when hashing it.
constexpr std::uint64_t kItemLimit = std::uint64_t(1) << 31;

} // namespace

Record sealOf(const std::filesystem::path& bundle)
{
    Record files = Json::object();
    for (auto it = std::filesystem::recursive_directory_iterator(bundle);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(bundle).generic_string();
        if (relative == kSealFile) {
            continue;
        }
        struct stat st { };
        // lstat rather than stat, so a link is recorded by its own target text and never by what
        // it points to.
        if (::lstat(it->path().c_str(), &st) != 0) {
            throwErrno(it->path().string());
        }
        // Folders get no entry of their own, so an empty folder leaves no trace in the seal.
        if (S_ISDIR(st.st_mode)) {
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            files[relative] = { { "Link", std::filesystem::read_symlink(it->path()).string() } };
        } else if (S_ISREG(st.st_mode)) {
            files[relative] = {
                { "Mode", static_cast<int>(st.st_mode & 07777) },
                { "Sha256", sha256(readFileBytes(it->path(), kItemLimit)) },
            };
        } else {
            throw NativeError(messages::kSystemOperation);
        }
    }
    return Record { { "Files", files } };
}

void seal(const std::filesystem::path& bundle)
{
    const std::filesystem::path target = bundle / kSealFile;
    // The seal file is truncated before sealOf walks the bundle; sealOf skips it by name, so its
    // half-written state never enters the record.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << jsonData(sealOf(bundle)) << '\n';
    out.close();
    // Checked after close, so a failed write and a failed flush both raise EIO.
    if (!out) {
        throwErrno(EIO, target.string());
    }
    std::filesystem::permissions(target, std::filesystem::perms(0644));
}

void verifySeal(const std::filesystem::path& bundle)
{
    try {
        const Record expected = jsonRecord(readFileBytes(bundle / kSealFile, 64 << 20));
        // Only the Files member is compared; any other member of the stored seal is ignored.
        if (!expected.contains("Files") || !expected["Files"].is_object()
            || sealOf(bundle)["Files"] != expected["Files"]) {
            throw NativeError(messages::kSystemOperation);
        }
    } catch (const NativeError&) {
        throw NativeError(messages::kSystemOperation);
    } catch (const std::exception&) {
        // An unreadable seal or item is a failed check like any other.
        throw NativeError(messages::kSystemOperation);
    }
}

} // namespace corvantile::bundle
