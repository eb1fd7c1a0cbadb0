// Which outputs open with their default application and which only as their
// folder: documents of each kind, every launcher type a desktop knows, files
// whose name hides what their content is, links, folders, FIFOs, hard links.
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include "app/model/OutputOpener.h"
#include "core/foundation/Records.h"
#include "tests/support/TempDir.h"

using namespace corvantile;
using namespace corvantile::testing;
namespace fs = std::filesystem;

namespace {

// Builds file content as the given leading bytes followed by `rest`, which is 64 NUL bytes unless
// another tail is passed, so a four-byte head gives a 68-byte file.
std::string bytes(std::initializer_list<unsigned char> head, const std::string& rest = std::string(64, '\0'))
{
    return std::string(head.begin(), head.end()) + rest;
}

// Shared by document rows and by rows expected not to open, so those cases differ only in the file
// name; 200 NUL bytes follow the head.
const std::string kZip = bytes({ 'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0 }, std::string(200, '\0'));
// Used both for the row named as markdown and for the AppImage row, so a document-like name alone
// must not make this content open.
const std::string kElf = bytes({ 0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0x3e, 0, 1, 0, 0, 0 });

} // namespace

// One data-driven slot: each row gives a file name, its content or a marker for a special file,
// and whether the file itself or only its folder is expected.
class OutputOpenerTest : public QObject {
    Q_OBJECT

private slots:
    void documentsOpenEverythingElseShowsItsFolder_data();
    void documentsOpenEverythingElseShowsItsFolder();
};

void OutputOpenerTest::documentsOpenEverythingElseShowsItsFolder_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content"); // "<link>", "<folder>", "<fifo>", "<hard link>", "<executable>" are made
    QTest::addColumn<bool>("opens");
    // Keeps each row on one line; content passes through QByteArray so binary rows keep their NUL
    // bytes.
    auto row = [](const char* label, const char* name, const std::string& content, bool opens) {
        QTest::newRow(label) << QString::fromUtf8(name) << QByteArray::fromStdString(content) << opens;
    };
    // Documents.
    row("text", "报价说明.txt", "客户要求本周报价。\n", true);
    row("markdown", "notes.md", "# 跟进\n- 寄样\n", true);
    row("table", "orders.csv", "客户,数量\n甲,100\n", true);
    row("PDF", "offer.pdf", "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n", true);
    row("Word", "报价.docx", kZip, true);
    row("Excel", "sheet.xlsx", kZip, true);
    row("PowerPoint", "slides.pptx", kZip, true);
    row("OpenDocument", "letter.odt", kZip, true);
    row("PNG image", "photo.png", bytes({ 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R' }), true);
    row("JPEG image", "photo.jpg", bytes({ 0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 'J', 'F', 'I', 'F', 0 }), true);
    row("audio", "voice.mp3", bytes({ 'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0 }), true);
    row("video", "clip.mp4", bytes({ 0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'm', 'p', '4', '2' }), true);
    row("ZIP archive", "samples.zip", kZip, true);
    row("compressed tar", "files.tar.gz", bytes({ 0x1f, 0x8b, 8, 0 }), true);
    // Launchers, programs, scripts, packages and installers.
    row("desktop entry", "报价.desktop", "[Desktop Entry]\nType=Application\nExec=true\n", false);
    row("KDE link", "old.kdelnk", "[KDE Desktop Entry]\nExec=true\n", false);
    row("flatpak bundle", "app.flatpak", "flatpak bundle bytes", false);
    row("flatpak reference", "app.flatpakref", "[Flatpak Ref]\nName=org.example.App\n", false);
    row("flatpak repository", "repo.flatpakrepo", "[Flatpak Repo]\nUrl=https://example.com/repo\n", false);
    row("Java web start", "start.jnlp", "<?xml version=\"1.0\"?>\n<jnlp codebase=\"https://example.com/\"></jnlp>\n", false);
    row("Java archive", "tool.jar", kZip, false);
    // Named as text and led by a UTF-8 byte-order mark, yet expected to show its folder: neither
    // the name nor the mark may hide the script line behind it.
    row("script behind a byte-order mark", "readme.txt", "\xEF\xBB\xBF#!/bin/sh\nrm -rf ~\n", false);
    row("script without a name", "run", "#!/usr/bin/env python3\nprint(1)\n", false);
    row("shell script by name", "run.sh", "echo hi\n", false);
    row("Python by name", "tool.py", "print(1)\n", false);
    row("ELF named as markdown", "notes2.md", kElf, false);
    row("AppImage", "tool.AppImage", kElf, false);
    row("Windows program", "setup.exe", bytes({ 'M', 'Z', 0x90, 0 }), false);
    row("Windows installer", "setup.msi", bytes({ 0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1 }), false);
    row("Debian package", "install.deb", "!<arch>\ndebian-binary   1342943816  0     0     100644  4         `\n2.0\n", false);
    row("RPM package", "pkg.rpm", bytes({ 0xed, 0xab, 0xee, 0xdb, 3, 0 }), false);
    row("Android package", "app.apk", kZip, false);
    // Not plain files with one name.
    row("text with an execute bit", "plain.txt", "<executable>", false);
    row("link to a document", "link.txt", "<link>", false);
    row("folder", "资料.txt", "<folder>", false);
    row("FIFO", "pipe.txt", "<fifo>", false);
    row("hard link to a document", "hard.txt", "<hard link>", false);
}

void OutputOpenerTest::documentsOpenEverythingElseShowsItsFolder()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(bool, opens);
    TempDir dir;
    // Each file lives in its own subfolder, so the expected folder target differs from the
    // temporary root.
    const fs::path folder = dir / "甲";
    fs::create_directories(folder);
    const fs::path file = folder / name.toStdString();
    const std::string kind = content.toStdString();
    if (kind == "<link>") {
        writeFile(folder / "real.txt", "文本\n");
        // A relative target resolves against the link's own folder, so the link points at real.txt
        // beside it.
        fs::create_symlink("real.txt", file);
    } else if (kind == "<folder>") {
        fs::create_directories(file);
    } else if (kind == "<fifo>") {
        // mkfifo returns 0 on success; checking it makes a failed creation fail the row instead of
        // testing a missing file.
        QCOMPARE(::mkfifo(file.c_str(), 0600), 0);
    } else if (kind == "<hard link>") {
        writeFile(dir / "elsewhere.txt", "文本\n");
        // The second name shares the first file's inode, so the file has a link count of two while
        // its other name sits outside the shown folder.
        fs::create_hard_link(dir / "elsewhere.txt", file);
    } else if (kind == "<executable>") {
        writeFile(file, "文本\n");
        // Only the owner execute bit is added to otherwise plain text, so the permission alone
        // decides this row.
        fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add);
    } else {
        writeFile(file, kind);
    }
    // target() returns either the file itself or, for anything that must not open, the folder
    // holding it.
    QCOMPARE(OutputOpener::target(file), opens ? file : folder);
}

// No GUI application object is needed to decide a target.
QTEST_GUILESS_MAIN(OutputOpenerTest)
#include "OutputOpenerTest.moc"
