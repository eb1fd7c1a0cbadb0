#pragma once

#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <vector>

#include "core/online/Transport.h"

namespace corvantile {

// Where the model finds its folders and launch options. `current()` reads them
// from the running process; tests build their own.
struct AppEnvironment {
    QStringList arguments; // launch arguments, the program name first
    std::filesystem::path executable; // the running program (inside its bundle when installed)
    std::filesystem::path workingDirectory;
    // Empty: $XDG_DATA_HOME/Corvantile, by default ~/.local/share/Corvantile.
    std::filesystem::path dataFolder;
    std::filesystem::path home;
    // How the online services reach their server; only test builds set it.
    TransportOptions transport;
    // Where the assistant is looked for; nullopt means the system's own
    // places: /proc; /Applications, ~/Applications, /opt; the applications
    // folders of $XDG_DATA_HOME and then of each $XDG_DATA_DIRS entry.
    std::optional<std::filesystem::path> processes;
    std::optional<std::vector<std::filesystem::path>> applicationFolders;
    std::optional<std::vector<std::filesystem::path>> desktopEntryFolders;

    static AppEnvironment current(const QStringList& arguments);
    // The data folder in force: `dataFolder`, or the user's default.
    std::filesystem::path resolvedDataFolder() const;
    // The value following `option` among the arguments; nullopt when the option
    // is missing or is the last argument.
    std::optional<QString> option(const QString& option) const;
    // Launched for the screen test: skip account restore, background checks
    // and usage reporting.
    bool testMode() const { return option(QStringLiteral("--native-smoke-test")).has_value(); }
};

// Paths as the model's Qt side spells them: UTF-8 both ways.
std::filesystem::path toPath(const QString& text);
QString fromPath(const std::filesystem::path& path);

// The program's own small settings files in the data folder, and the most any
// of them may hold.
inline constexpr std::uint64_t kSettingsLimit = 524288;
inline constexpr const char* kPreferencesFile = "native-preferences.json";
inline constexpr const char* kWorkspaceFile = "workspace.json";

} // namespace corvantile
