#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "core/foundation/LocalStore.h"

namespace corvantile {

// Installs the compatibility skill that ships with the application into
// WorkBuddy's skills folder. The payload is verified against its manifest of
// SHA-256 digests before anything is written; the new skill is assembled in a
// staging folder beside the old one and swapped in with renames; the previous
// skill is kept as a backup; an install record lets a later installation tell
// its own files from files the user changed. Nothing is ever deleted: a failed
// installation leaves its staging and backup folders in place. No lock is taken;
// digest comparisons detect a skill folder changed while the installation runs.
class SkillInstallation {
public:
    static constexpr const char* kVersion = "0.4.7";
    static constexpr const char* kManifestFile = "compatibility-skill-manifest.json";
    static constexpr const char* kSkillFolder = "compatibility-skill";
    static constexpr const char* kTarget = ".workbuddy/skills/corvantile-trade-workbench";
    static constexpr const char* kBackups = ".workbuddy/corvantile-backups";
    static constexpr const char* kRecordFile = "compatibility-skill.json";

    // `data` is the application's data folder, `payload` the shipped payload
    // folder (manifest and skill folder), `home` the user's home folder.
    SkillInstallation(LocalStore data, std::filesystem::path payload, const std::filesystem::path& home);

    // Where one assistant reads skills: the skill folder and the folder for
    // staging and replaced skills (both relative to the home folder), and the
    // install record in the data folder. WorkBuddy's are the constants above.
    struct Place {
        std::string target = kTarget;
        std::string backups = kBackups;
        std::string record = kRecordFile;
    };
    SkillInstallation(LocalStore data, std::filesystem::path payload, const std::filesystem::path& home, Place place);

    // Installs or updates the skill; returns without writing when it is already
    // installed. A target holding content this system did not install is only
    // replaced (after moving it to a backup) with `allowBackup`.
    void install(bool allowBackup) const;

    // Relative path (with `/`) of every regular file below `folder`, at any
    // depth, to the SHA-256 of its bytes. Refuses links and more than 2000 files.
    std::map<std::string, std::string> hashes(const std::filesystem::path& folder) const;

private:
    LocalStore m_data;
    std::filesystem::path m_payload;
    LocalStore m_home;
    Place m_place;
};

} // namespace corvantile
