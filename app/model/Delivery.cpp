#include "app/model/Delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/model/ModelTexts.h"
#include "core/foundation/LocalStore.h"
#include "core/foundation/SystemError.h"
#include "core/foundation/UniqueFd.h"

namespace corvantile {

std::set<std::string> damagedNames(const LocalStore& store, const std::string& folder, const std::string& file)
{
    std::set<std::string> names;
    const std::string prefix = file + ".damaged-";
    // For a folder that cannot be listed, the set stays empty; for example, with file "tool",
    // "tool.damaged-1" matches while "tool.bak" does not.
    if (auto entries = store.list(folder)) {
        for (const auto& entry : *entries) {
            if (entry.name.starts_with(prefix)) {
                names.insert(entry.name);
            }
        }
    }
    return names;
}

QString damagedKept(const Delivery& delivery)
{
    QString text;
    // One sentence per set-aside name, in the delivery's order; with none, the text is empty.
    for (const auto& name : delivery.setAside) {
        text += texts::kDamagedKept.arg(QString::fromStdString(name));
    }
    return text;
}

void makeOwnerExecutable(const std::filesystem::path& file)
{
    // O_NOFOLLOW makes the open fail when the name itself is a symbolic link, and fchmod then acts
    // on exactly the file that was opened.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        throwErrno(file.string());
    }
    // 0700 gives the owner read, write and execute and takes every permission from group and
    // others.
    if (::fchmod(fd.get(), 0700) != 0) {
        throwErrno(file.string());
    }
}

} // namespace corvantile
