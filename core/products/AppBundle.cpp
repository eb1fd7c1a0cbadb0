/*
 * Reads size-capped regular files without following a link at the final name, normalises paths,
 * and tells whether a path already has every link resolved. The bundle functions all start from
 * information, which reads Contents/Info.json through readFileBytes with a 1 MiB cap; identifier
 * and version pick fields out of that record. containing walks up from a program inside the
 * bundle, and current applies it to the running program's own path.
 */
#include "core/products/AppBundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/foundation/SystemError.h"
#include "core/foundation/UniqueFd.h"

namespace corvantile {

std::string readFileBytes(const std::filesystem::path& file, std::uint64_t limit)
{
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link, and O_NONBLOCK
    // keeps the open from waiting on a FIFO, which the S_ISREG test below then rejects.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        throwErrno(file.string());
    }
    struct stat st { };
    if (::fstat(fd.get(), &st) != 0) {
        throwErrno(file.string());
    }
    // Anything that is not a regular file, such as a directory, FIFO or device, is reported as
    // EISDIR.
    if (!S_ISREG(st.st_mode)) {
        throwErrno(EISDIR, file.string());
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        throwErrno(EFBIG, file.string());
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno(file.string());
        }
        if (n == 0) {
            break;
        }
        // The fstat size test only rejects early, because the file can grow after it; this running
        // total is the check that holds. With limit 100, reads of 60 and then 50 bytes give 110
        // and raise EFBIG.
        if (bytes.size() + static_cast<std::size_t>(n) > limit) {
            throwErrno(EFBIG, file.string());
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::filesystem::path standardized(const std::filesystem::path& path)
{
    std::filesystem::path result = std::filesystem::absolute(path).lexically_normal();
    std::string text = result.string();
    // lexically_normal can leave a trailing separator ("/a/b/." becomes "/a/b/"), so the loop
    // turns that into "/a/b" while keeping a lone "/".
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

bool linkFree(const std::filesystem::path& path)
{
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    // The error_code overload of canonical does not throw, so a missing path yields false. Any
    // link along the way makes the resolved form differ from the lexical one.
    return !error && resolved == standardized(path);
}

} // namespace corvantile

namespace corvantile::bundle {

std::optional<Record> information(const std::filesystem::path& bundle)
{
    try {
        // Every exception from reading or parsing is swallowed, so a missing, oversized or
        // malformed file comes back as nullopt.
        Json value = parseJson(readFileBytes(bundle / kInfoFile, 1 << 20));
        if (value.is_object()) {
            return value;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::string identifier(const std::filesystem::path& bundle)
{
    auto info = information(bundle);
    return info ? string(*info, kIdentifierKey) : std::string();
}

std::optional<std::string> version(const std::filesystem::path& bundle)
{
    auto info = information(bundle);
    if (info && info->contains(kVersionKey) && (*info)[kVersionKey].is_string()) {
        return (*info)[kVersionKey].get<std::string>();
    }
    return std::nullopt;
}

std::filesystem::path containing(const std::filesystem::path& executable)
{
    // Three levels up from Contents/MacOS/<name>: for example,
    // /opt/Corvantile.app/Contents/MacOS/Corvantile gives /opt/Corvantile.app.
    return executable.parent_path().parent_path().parent_path();
}

std::filesystem::path current()
{
    // std::filesystem::read_symlink throws filesystem_error when the link cannot be read.
    return containing(std::filesystem::read_symlink("/proc/self/exe"));
}

} // namespace corvantile::bundle
