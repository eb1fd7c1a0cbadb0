#pragma once

#include <filesystem>

namespace corvantile {

// Creates new workspaces from the template that ships with the application.
class WorkspaceSetup {
public:
    // Copies every regular file of `templates` into a new folder
    // "外贸客户开发工作台-<8 hex digits>" inside `parent` (created if missing), adds
    // 04-部署记录/native-install.json, and returns the new folder's location. The
    // copy is built in a hidden staging folder and renamed into place at the end;
    // nothing is deleted on failure.
    static std::filesystem::path create(const std::filesystem::path& parent, const std::filesystem::path& templates);
};

} // namespace corvantile
