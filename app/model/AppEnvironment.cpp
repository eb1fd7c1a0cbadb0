/*
 * Builds the launch environment from the running process. The arguments are kept as given, the
 * executable is found through the /proc/self/exe link, and the working and home directories are
 * read at the same time. The data folder is resolved only when asked for, from XDG_DATA_HOME or
 * the home directory. A failing filesystem lookup leaves its path empty instead of throwing.
 */
#include "app/model/AppEnvironment.h"

#include <QDir>

#include <cstdlib>

namespace corvantile {

namespace fs = std::filesystem;

namespace {

// The data folder: $XDG_DATA_HOME (when absolute) or ~/.local/share, then Corvantile.
fs::path defaultDataFolder(const fs::path& home)
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // An unset, empty or relative XDG_DATA_HOME is ignored. For example, "data" falls back to
    // ~/.local/share/Corvantile, while "/srv/x" gives /srv/x/Corvantile.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        return fs::path(xdg) / "Corvantile";
    }
    return home / ".local" / "share" / "Corvantile";
}

} // namespace

fs::path toPath(const QString& text)
{
    return fs::path(text.toStdString());
}

QString fromPath(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

AppEnvironment AppEnvironment::current(const QStringList& arguments)
{
    AppEnvironment environment;
    environment.arguments = arguments;
    std::error_code error;
    // Both calls share one error_code, and each leaves its path empty when it fails.
    environment.executable = fs::read_symlink("/proc/self/exe", error);
    environment.workingDirectory = fs::current_path(error);
    environment.home = toPath(QDir::homePath());
    return environment;
}

fs::path AppEnvironment::resolvedDataFolder() const
{
    return dataFolder.empty() ? defaultDataFolder(home) : dataFolder;
}

std::optional<QString> AppEnvironment::option(const QString& name) const
{
    // The program name is never an option.
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        // The loop stops one short of the end, so a trailing option has no value.
        // ["prog","--x","v"] returns "v", ["prog","--x"] never enters the loop, and the first
        // match wins.
        if (arguments[i] == name) {
            return arguments[i + 1];
        }
    }
    return std::nullopt;
}

} // namespace corvantile
