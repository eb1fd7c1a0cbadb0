// Finding the assistant on this machine and starting it.
#include "app/model/AssistantLocator.h"

#include "core/assistant/ClientCommand.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include "app/model/UserQuestions.h"

namespace corvantile {

namespace fs = std::filesystem;

namespace {

// Upper size limit in bytes for a desktop entry (1048576, so 1 MiB). readSmallFile treats a larger
// file as unreadable, so startsSomething, desktopEntryNamed and open all pass over it.
constexpr std::uint64_t kDesktopEntryLimit = 1048576;
const QString kAssistantName = QStringLiteral("workbuddy");

// A case-insensitive substring test, so "WorkBuddy.app" and "workbuddy-bin" both match. It is used
// on process names, folder entry names and desktop entry Name values.
bool namesAssistant(const QString& name)
{
    return name.contains(kAssistantName, Qt::CaseInsensitive);
}

// A folder's direct entries, sorted by name so the search is repeatable; an
// unreadable folder has none.
std::vector<fs::path> entries(const fs::path& folder)
{
    // An error from opening the folder or from advancing the iterator ends the loop quietly, and
    // entries collected before a failed increment are kept. Sorting puts paths in lexicographic
    // order, so when several entries match, each caller takes the first in that order.
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A small file's bytes, following links (desktop entries are often links into
// a package's own folder); nothing when unreadable or larger than `limit`.
std::optional<std::string> readSmallFile(const fs::path& file, std::uint64_t limit)
{
    // A file that cannot be opened gives nothing, the same as one that is too large.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[4096];
    // The gcount() test catches the last, partial chunk: that read() fails at end of file but
    // still delivered bytes.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        // The size is checked after each append, so a file of exactly `limit` bytes is accepted
        // and one byte more is rejected.
        if (bytes.size() > limit) {
            return std::nullopt;
        }
    }
    // A normal end of file sets only eofbit and failbit. badbit marks a real read error, which
    // discards what was read.
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

// The [Desktop Entry] group of a desktop file as key -> value (unlocalised keys).
std::map<QString, QString> desktopEntry(const std::string& bytes)
{
    // Every group header switches `inEntry`, so keys in other groups such as desktop actions are
    // ignored. `equals > 0` skips lines with no '=' and lines that start with one. emplace keeps
    // the first value of a duplicate key. Localised keys such as "Name[de]" are stored under their
    // full text, so a lookup of "Name" sees only the unlocalised value.
    std::map<QString, QString> values;
    bool inEntry = false;
    for (const QString& raw : QString::fromUtf8(bytes).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        if (line.startsWith(QLatin1Char('['))) {
            inEntry = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        const auto equals = line.indexOf(QLatin1Char('='));
        if (inEntry && equals > 0) {
            values.emplace(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
        }
    }
    return values;
}

// The program and arguments of a desktop entry's Exec value, split by the
// entry format's own quoting rules (never by a shell), field codes removed.
QStringList execArguments(const QString& exec)
{
    // General string escapes of the format first.
    QString value;
    // First pass: "\s" becomes a space and "\\" stays doubled. Any other backslash pair passes
    // through as both characters. For example `a\sb` becomes `a b`, which the second pass then
    // splits into the two arguments "a" and "b".
    for (qsizetype i = 0; i < exec.size(); ++i) {
        if (exec[i] == QLatin1Char('\\') && i + 1 < exec.size()) {
            const QChar next = exec[i + 1];
            if (next == QLatin1Char('s')) {
                value += QLatin1Char(' ');
                ++i;
                continue;
            }
            if (next == QLatin1Char('\\')) {
                // Kept doubled: the quoting rules below read it once more.
                value += QStringLiteral("\\\\");
                ++i;
                continue;
            }
        }
        value += exec[i];
    }
    QStringList arguments;
    QString current;
    bool quoted = false;
    bool started = false;
    // Second pass: outside quotes, blanks separate arguments. Inside quotes, a backslash takes the
    // next character literally. `started` lets an empty `""` still yield an empty argument. For
    // example `prog "my file" %U` gives ["prog", "my file"].
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (quoted) {
            if (c == QLatin1Char('\\') && i + 1 < value.size()) {
                current += value[++i];
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                current += c;
            }
            continue;
        }
        if (c == QLatin1Char('"')) {
            quoted = true;
            started = true;
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            // Only the first blank of a run sees `started` set, so several blanks in a row produce
            // no empty arguments.
            if (started) {
                arguments.append(current);
            }
            current.clear();
            started = false;
        } else if (c == QLatin1Char('%') && i + 1 < value.size()) {
            // The code letter is consumed either way. Only "%%" yields a literal '%', so a word
            // made only of a field code, such as a lone "%f", adds no argument at all.
            const QChar code = value[++i];
            if (code == QLatin1Char('%')) {
                current += code;
                started = true;
            }
            // Every other field code stands for files or names we do not pass.
        } else {
            current += c;
            started = true;
        }
    }
    // The last word is flushed here. An unterminated quote keeps what was read up to the end.
    if (started) {
        arguments.append(current);
    }
    return arguments;
}

bool executableFile(const fs::path& file)
{
    std::error_code error;
    // fs::status follows symlinks, so a link to a program counts. Any one of the three execute
    // bits is enough; whether this user may actually run the file is not checked.
    const auto status = fs::status(file, error);
    return !error && fs::is_regular_file(status)
        && (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec))
        != fs::perms::none;
}

// The program inside an application folder: Contents/MacOS/<name>, AppRun,
// <name>, or the only kind of program Contents/MacOS holds.
std::optional<fs::path> programIn(const fs::path& folder)
{
    // For "Foo.app" the stem is "Foo", so the candidates are tried in this order:
    // Foo.app/Contents/MacOS/Foo, Foo.app/AppRun and Foo.app/Foo. After that comes the first
    // executable of the sorted Contents/MacOS entries.
    const fs::path stem = folder.stem();
    for (const fs::path& candidate : { folder / "Contents/MacOS" / stem, folder / "AppRun", folder / stem }) {
        if (executableFile(candidate)) {
            return candidate;
        }
    }
    for (const fs::path& candidate : entries(folder / "Contents/MacOS")) {
        if (executableFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Whether openApplication() could start something from `location`: a program,
// a folder holding one, or a desktop entry with an Exec line.
bool startsSomething(const fs::path& location)
{
    std::error_code error;
    // Only the presence of the Exec key is checked here. open() additionally needs its value to
    // split into at least one word.
    if (location.extension() == ".desktop" && fs::is_regular_file(location, error)) {
        const auto bytes = readSmallFile(location, kDesktopEntryLimit);
        return bytes && desktopEntry(*bytes).contains(QStringLiteral("Exec"));
    }
    // With an error_code, is_directory reports false on failure, so an unreachable location falls
    // through to the executable test.
    if (fs::is_directory(location, error)) {
        return programIn(location).has_value();
    }
    return executableFile(location);
}

std::vector<fs::path> defaultDesktopEntryFolders(const fs::path& home)
{
    std::vector<fs::path> folders;
    // XDG_DATA_HOME counts only when it is set, non-empty and absolute; otherwise
    // "~/.local/share/applications" is used. This per-user folder is pushed first, so it is
    // searched before the system folders.
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome && fs::path(dataHome).is_absolute()) {
        folders.push_back(fs::path(dataHome) / "applications");
    } else {
        folders.push_back(home / ".local/share/applications");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    // An unset or empty XDG_DATA_DIRS falls back to "/usr/local/share:/usr/share". Empty parts and
    // relative folders in the list are skipped.
    const QString list
        = dataDirs && *dataDirs ? QString::fromLocal8Bit(dataDirs) : QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& dir : list.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (fs::path(toPath(dir)).is_absolute()) {
            folders.push_back(toPath(dir) / "applications");
        }
    }
    return folders;
}

// A running program, from its process name.
std::optional<fs::path> runningProgram(const fs::path& processes)
{
    std::vector<std::pair<unsigned long, fs::path>> pids;
    for (const fs::path& entry : entries(processes)) {
        const std::string name = entry.filename().string();
        // Only names made entirely of digits are process folders. They are sorted by their numeric
        // id, so the lowest matching pid wins.
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            pids.emplace_back(std::strtoul(name.c_str(), nullptr, 10), entry);
        }
    }
    std::sort(pids.begin(), pids.end());
    for (const auto& [pid, folder] : pids) {
        // The process name ends in a newline, hence the trimmed() call. A process whose name
        // cannot be read is skipped.
        const auto comm = readSmallFile(folder / "comm", 4096);
        if (!comm || !namesAssistant(QString::fromUtf8(*comm).trimmed())) {
            continue;
        }
        std::error_code error;
        // The link cannot be read for other users' processes or for ones that have already exited.
        // In that case the next matching process is tried.
        const fs::path program = fs::read_symlink(folder / "exe", error);
        if (!error && executableFile(program)) {
            return program;
        }
    }
    return std::nullopt;
}

// An entry of the application folders named like the assistant with the
// extension exactly "app".
std::optional<fs::path> applicationEntry(const std::vector<fs::path>& folders)
{
    for (const fs::path& folder : folders) {
        for (const fs::path& entry : entries(folder)) {
            // The extension must be exactly ".app" (case-sensitive), while the name test ignores
            // case. The entry is returned without checking that it holds a program.
            if (entry.extension() == ".app" && namesAssistant(fromPath(entry.filename()))) {
                return entry;
            }
        }
    }
    return std::nullopt;
}

// The desktop's own index of installed programs: a visible desktop entry
// named like the assistant.
std::optional<fs::path> desktopEntryNamed(const std::vector<fs::path>& folders)
{
    for (const fs::path& folder : folders) {
        for (const fs::path& entry : entries(folder)) {
            if (entry.extension() != ".desktop") {
                continue;
            }
            const auto bytes = readSmallFile(entry, kDesktopEntryLimit);
            if (!bytes) {
                continue;
            }
            const auto values = desktopEntry(*bytes);
            const auto name = values.find(QStringLiteral("Name"));
            const auto hidden = values.find(QStringLiteral("Hidden"));
            if (name != values.end() && namesAssistant(name->second)
                && (hidden == values.end() || hidden->second != QStringLiteral("true"))) {
                return entry;
            }
        }
    }
    return std::nullopt;
}

} // namespace

// Both references are kept, so the environment and the questions object must outlive the locator.
// AssistantSetup builds a short-lived one for each call.
AssistantLocator::AssistantLocator(const AppEnvironment& environment, UserQuestions& questions)
    : m_environment(environment), m_questions(questions)
{
}

bool AssistantLocator::startable(const fs::path& location)
{
    return startsSomething(location);
}

std::optional<fs::path> AssistantLocator::find(const std::optional<fs::path>& choice) const
{
    // Automatic sources are tried in this order: a running process (under /proc by default), the
    // application folders, then the desktop entries. The remembered choice comes last, so it is
    // used only when none of them finds anything.
    if (auto program = runningProgram(m_environment.processes.value_or("/proc"))) {
        return program;
    }
    // Default folders are /Applications, ~/Applications and /opt.
    if (auto entry = applicationEntry(m_environment.applicationFolders.value_or(
            std::vector<fs::path> { "/Applications", m_environment.home / "Applications", "/opt" }))) {
        return entry;
    }
    if (auto entry = desktopEntryNamed(
            m_environment.desktopEntryFolders.value_or(defaultDesktopEntryFolders(m_environment.home)))) {
        return entry;
    }
    // The location the user chose before, while it still holds a program.
    if (choice && startsSomething(*choice)) {
        return *choice;
    }
    return std::nullopt;
}

bool AssistantLocator::open(const fs::path& application) const
{
    std::error_code error;
    if (application.extension() == ".desktop" && fs::is_regular_file(application, error)) {
        const auto bytes = readSmallFile(application, kDesktopEntryLimit);
        if (!bytes) {
            return false;
        }
        const auto values = desktopEntry(*bytes);
        const auto exec = values.find(QStringLiteral("Exec"));
        if (exec == values.end()) {
            return false;
        }
        QStringList arguments = execArguments(exec->second);
        if (arguments.isEmpty()) {
            return false;
        }
        // The first word is passed as the program exactly as the Exec value names it; the
        // remaining words become its arguments.
        const QString program = arguments.takeFirst();
        return m_questions.startDetached(program, arguments);
    }
    if (fs::is_directory(application, error)) {
        const auto program = programIn(application);
        // A folder, or a plain program, is started with no arguments.
        return program && m_questions.startDetached(fromPath(*program), {});
    }
    if (executableFile(application)) {
        return m_questions.startDetached(fromPath(application), {});
    }
    return false;
}

std::optional<fs::path> AssistantLocator::terminal(const std::optional<fs::path>& choice)
{
    // A remembered terminal is kept only while it is still an executable file; otherwise the
    // search runs again.
    if (choice && executableFile(*choice)) {
        return choice;
    }
    const std::string path = qEnvironmentVariable("PATH").toStdString();
    std::vector<std::string> names{"x-terminal-emulator"};
    if (const QString configured = qEnvironmentVariable("TERMINAL"); !configured.isEmpty()) {
        // An absolute $TERMINAL that is executable is returned at once. Any other value, including
        // an absolute path that is not executable, is added as a name for the PATH lookup, after
        // x-terminal-emulator.
        if (configured.startsWith(QLatin1Char('/')) && executableFile(toPath(configured))) {
            return toPath(configured);
        }
        names.push_back(configured.toStdString());
    }
    for (const char* name : {"gnome-terminal", "konsole", "xfce4-terminal", "mate-terminal", "lxterminal", "xterm"}) {
        names.emplace_back(name);
    }
    // PATH is read once and searched for each name in turn; the first name found wins.
    for (const std::string& name : names) {
        if (auto found = findOnPath(name, path)) {
            return found;
        }
    }
    return std::nullopt;
}

QStringList AssistantLocator::terminalArguments(
    const fs::path& terminal, const QString& folder, const QString& program, const QStringList& arguments)
{
    std::error_code error;
    // Resolving symlinks picks the real terminal's form, so an x-terminal-emulator link to
    // gnome-terminal gets the gnome-terminal arguments. When resolution fails, the given name is
    // used.
    const fs::path real = fs::canonical(terminal, error);
    const std::string name = (error ? terminal : real).filename().string();
    QStringList result;
    // For folder "/ws", gnome-terminal gets ["--working-directory=/ws", "--", program, args...]
    // and konsole gets ["--workdir", "/ws", "-e", program, args...]. The fallback form does not
    // pass the folder at all, so it relies on the caller setting the working directory.
    if (name == "gnome-terminal" || name == "mate-terminal") {
        result << QStringLiteral("--working-directory=") + folder << QStringLiteral("--");
    } else if (name == "konsole") {
        result << QStringLiteral("--workdir") << folder << QStringLiteral("-e");
    } else {
        // xterm, the Debian wrappers and most others: -e and the command as
        // separate arguments, no shell in between.
        result << QStringLiteral("-e");
    }
    result << program << arguments;
    return result;
}

} // namespace corvantile
