#pragma once

#include <filesystem>

namespace corvantile {

// Decides how an output of a decision request is shown: an ordinary document
// with the desktop's default application, anything else only as its folder in
// the file manager. The type is read from the file's name and its first bytes
// with the shared MIME database, so a launcher, a program or a script is
// recognised whatever it is called. Reads at most a few kilobytes; never
// follows a link; never raises.
class OutputOpener {
public:
    // Whether `file` may be handed to its default application: a regular file
    // with one name, no execute permission, not a script, whose type by name
    // and by content is a document (text, PDF, office document, image, audio,
    // video, archive) and neither is nor inherits a program, script, desktop
    // entry, package or installer type.
    static bool isDocument(const std::filesystem::path& file);

    // What to hand to the desktop for `file`: the file itself when it is a
    // document, otherwise the folder holding it.
    static std::filesystem::path target(const std::filesystem::path& file);
};

} // namespace corvantile
