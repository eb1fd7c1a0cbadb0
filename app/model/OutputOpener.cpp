#include "app/model/OutputOpener.h"

#include <QByteArray>
#include <QMimeDatabase>
#include <QMimeType>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>

namespace corvantile {

namespace {

// Enough for the magic rules of the shared MIME database.
constexpr qsizetype kHeadBytes = 16384;

// Types a desktop runs, installs or follows rather than shows, together with
// every type inheriting them (QMimeType::inherits also resolves aliases).
constexpr std::array kRunnable = {
    "application/x-executable",
    "application/x-pie-executable",
    "application/x-sharedlib",
    "application/x-object",
    "application/x-shellscript",
    "application/x-desktop",
    "application/x-flatpak",
    "application/vnd.flatpak",
    "application/vnd.flatpak.ref",
    "application/vnd.flatpak.repo",
    "application/x-flatpak-ref",
    "application/x-flatpak-repo",
    "application/x-java-jnlp-file",
    "application/x-java-archive",
    "application/vnd.debian.binary-package",
    "application/x-rpm",
    "application/x-msdownload",
    "application/x-ms-dos-executable",
    "application/x-msi",
    "application/x-ms-shortcut",
    "application/x-appimage",
    "application/vnd.appimage",
    "application/x-iso9660-appimage",
    "application/vnd.android.package-archive",
    "application/vnd.snap",
    "application/x-bat",
    "application/x-perl",
    "application/x-ruby",
    "application/x-php",
    "application/javascript",
    "text/x-python",
    "text/x-python3",
    "application/x-mach-binary",
};

// Name prefixes of whole families of runnable types.
constexpr std::array kRunnablePrefixes = { "text/x-script", "application/x-script" };

// Document types beyond the text, image, audio and video families.
constexpr std::array kDocuments = {
    "application/pdf",
    "application/rtf",
    "application/msword",
    "application/vnd.ms-excel",
    "application/vnd.ms-powerpoint",
    "application/zip",
    "application/x-7z-compressed",
    "application/x-tar",
    "application/x-compressed-tar",
    "application/x-bzip-compressed-tar",
    "application/x-xz-compressed-tar",
    "application/gzip",
    "application/x-bzip2",
    "application/x-xz",
    "application/vnd.rar",
    "application/x-rar",
    "application/json",
    "application/xml",
    "application/epub+zip",
};
constexpr std::array kDocumentPrefixes = {
    "text/",
    "image/",
    "audio/",
    "video/",
    "application/vnd.openxmlformats-officedocument.",
    "application/vnd.oasis.opendocument.",
};

bool runnable(const QMimeType& type)
{
    for (const char* name : kRunnable) {
        if (type.inherits(QLatin1String(name))) {
            return true;
        }
    }
    QStringList names = type.allAncestors();
    names << type.name() << type.aliases();
    for (const QString& name : names) {
        for (const char* prefix : kRunnablePrefixes) {
            if (name.startsWith(QLatin1String(prefix))) {
                return true;
            }
        }
    }
    return false;
}

bool document(const QMimeType& type)
{
    for (const char* name : kDocuments) {
        if (type.name() == QLatin1String(name)) {
            return true;
        }
    }
    for (const char* prefix : kDocumentPrefixes) {
        if (type.name().startsWith(QLatin1String(prefix))) {
            return true;
        }
    }
    return type.inherits(QStringLiteral("text/plain"));
}

// The file's first bytes, read without following a link or waiting on a
// FIFO, and only while the opened file is the one examined by name.
std::optional<QByteArray> head(const std::filesystem::path& file, const struct stat& named)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat opened {};
    QByteArray bytes(kHeadBytes, Qt::Uninitialized);
    qsizetype filled = 0;
    bool same = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == named.st_dev
        && opened.st_ino == named.st_ino;
    while (same && filled < kHeadBytes) {
        const ssize_t got = ::read(fd, bytes.data() + filled, static_cast<size_t>(kHeadBytes - filled));
        if (got < 0) {
            same = false;
        } else if (got == 0) {
            break;
        } else {
            filled += got;
        }
    }
    ::close(fd);
    if (!same) {
        return std::nullopt;
    }
    bytes.truncate(filled);
    return bytes;
}

} // namespace

bool OutputOpener::isDocument(const std::filesystem::path& file)
{
    struct stat named {};
    if (::lstat(file.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) {
        return false;
    }
    // A second name means the file was put there by linking, not written as an
    // output: its bytes may be anything on this machine.
    if (named.st_nlink != 1 || (named.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
        return false;
    }
    const auto bytes = head(file, named);
    if (!bytes) {
        return false;
    }
    // A script starts with "#!", also behind a byte-order mark, which hides it
    // from the database's magic rules.
    QByteArrayView start(*bytes);
    if (start.startsWith("\xEF\xBB\xBF")) {
        start = start.sliced(3);
    }
    if (start.startsWith("#!")) {
        return false;
    }
    const QMimeDatabase database;
    const QString name = QString::fromStdString(file.filename().string());
    const QMimeType byName = database.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    const QMimeType byContent = database.mimeTypeForData(*bytes);
    const QMimeType both = database.mimeTypeForFileNameAndData(name, *bytes);
    if (runnable(byName) || runnable(byContent) || runnable(both)) {
        return false;
    }
    return document(both);
}

std::filesystem::path OutputOpener::target(const std::filesystem::path& file)
{
    return isDocument(file) ? file : file.parent_path();
}

} // namespace corvantile
