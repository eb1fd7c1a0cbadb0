#pragma once

#include <QStringList>

#include <filesystem>
#include <optional>

#include "app/model/AppModel.h"

namespace corvantile::bench {

// The program's own folders for a benchmark run under `folders`: the working
// folder (whose Resources stand in for the bundle's payload), the data folder
// and a home. With a workspace, it is the run's workspace as with
// --native-smoke-workspace. The background checks fail at once instead of
// waiting on the network, and no assistant is found.
inline AppEnvironment benchEnvironment(
    const std::filesystem::path& folders, const std::optional<std::filesystem::path>& workspace = std::nullopt)
{
    AppEnvironment environment;
    environment.arguments = QStringList { QStringLiteral("Corvantile") };
    if (workspace) {
        environment.arguments << QStringLiteral("--native-smoke-workspace") << QString::fromStdString(workspace->string());
    }
    environment.executable = folders / "bin/Corvantile";
    environment.workingDirectory = folders / "work";
    environment.dataFolder = folders / "data/Corvantile";
    environment.home = folders / "home";
    environment.transport.connectTo = "www.corvantile.ai:443:127.0.0.1:9";
    environment.processes = folders / "proc";
    environment.applicationFolders = std::vector<std::filesystem::path> {};
    environment.desktopEntryFolders = std::vector<std::filesystem::path> {};
    return environment;
}

} // namespace corvantile::bench
