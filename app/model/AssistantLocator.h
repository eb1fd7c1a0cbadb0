#pragma once

#include <filesystem>
#include <optional>

#include <QStringList>

#include "app/model/AppEnvironment.h"

namespace corvantile {

class UserQuestions;

// Finds the installed assistant without asking anyone, and starts it.
class AssistantLocator {
public:
    AssistantLocator(const AppEnvironment& environment, UserQuestions& questions);

    // The installed assistant: a running program, an application folder
    // entry, a desktop entry, or `choice` (the location the user chose earlier)
    // when it still holds a program; nullopt when none.
    std::optional<std::filesystem::path> find(const std::optional<std::filesystem::path>& choice) const;
    // Starts what find() found directly (no shell), detached; false when
    // nothing could be started.
    bool open(const std::filesystem::path& application) const;
    // Whether open() could start something from `location`: a program, a
    // folder holding one, or a desktop entry with an Exec line.
    static bool startable(const std::filesystem::path& location);

    // The user's terminal: `choice` (found before) while it is still a
    // program, else `x-terminal-emulator`, `$TERMINAL`, then the common ones on
    // PATH; nullopt when there is none.
    static std::optional<std::filesystem::path> terminal(const std::optional<std::filesystem::path>& choice);
    // The arguments that make `terminal` run `program` with `arguments` in
    // `folder` (each terminal has its own form).
    static QStringList terminalArguments(const std::filesystem::path& terminal, const QString& folder,
        const QString& program, const QStringList& arguments);

private:
    const AppEnvironment& m_environment;
    UserQuestions& m_questions;
};

} // namespace corvantile
