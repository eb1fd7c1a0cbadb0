#include "core/products/MacUpdates.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <thread>

#include "core/foundation/Build.h"
#include "core/foundation/Digest.h"
#include "core/foundation/FaultPoint.h"
#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Stamp.h"
#include "core/foundation/SystemError.h"
#include "core/foundation/UniqueFd.h"
#include "core/foundation/Text.h"
#include "core/products/AppBundle.h"
#include "core/products/Base64.h"
#include "core/products/BundleSeal.h"
#include "core/products/PackageArchive.h"
#include "core/products/ProductsMessages.h"
#include "core/products/Program.h"

namespace corvantile {

namespace {

constexpr std::uint64_t kPlanLimit = 524288;
constexpr std::uint64_t kKeyLimit = 1 << 20;
// The executable is read whole; a generous ceiling keeps a wrong path (a huge
// file) from exhausting memory.
constexpr std::uint64_t kExecutableLimit = std::uint64_t(1) << 30;

// Renames without ever replacing what is at the destination.
void moveItem(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        throwErrno(from.string() + " -> " + to.string());
    }
    // File systems without RENAME_NOREPLACE: check, then rename.
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(to, error))) {
        throwErrno(EEXIST, to.string());
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throwErrno(from.string() + " -> " + to.string());
    }
}

// Swaps two names in one step: at no instant is either name missing.
void exchangeItems(const std::filesystem::path& first, const std::filesystem::path& second)
{
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) {
        throwErrno(first.string() + " <-> " + second.string());
    }
}

bool itemExists(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// Renames are durable only once the folder is on disk; an application folder
// that loses a rename in a crash could lose its application.
void syncFolder(const std::filesystem::path& folder)
{
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) {
        throwErrno(folder.string());
    }
}

// The store would create a missing folder; a plan can only be read from an
// existing one.
const std::filesystem::path& existingFolder(const std::filesystem::path& folder)
{
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        throwErrno(ENOENT, folder.string());
    }
    return folder;
}

class PlanFile {
public:
    explicit PlanFile(const std::filesystem::path& location)
        : m_store(existingFolder(location.parent_path()))
        , m_name(location.filename().string())
        , m_location(m_store.path(m_name))
    {
    }

    Record read() const { return jsonRecord(m_store.read(m_name, kPlanLimit)); }
    void write(const Record& plan) const { m_store.write(m_name, jsonData(plan)); }

    const LocalStore& store() const { return m_store; }
    const std::string& name() const { return m_name; }
    const std::filesystem::path& location() const { return m_location; }

private:
    LocalStore m_store;
    std::string m_name;
    std::filesystem::path m_location;
};

// Puts the previous application back after a failed replacement and raises the
// failure that caused it. `previous` is where the previous application is now:
// the backup name, or the staging folder when the installer failed before it
// could name it. The two bundles trade places in one exchange, so the target
// always holds a whole application.
[[noreturn]] void rollback(const PlanFile& file, Record plan, const std::filesystem::path& target,
    const std::filesystem::path& staging, const std::filesystem::path& previous, std::exception_ptr failure,
    const std::string& description)
{
    const std::filesystem::path parent = target.parent_path();
    if (itemExists(target)) {
        exchangeItems(previous, target);
        syncFolder(parent);
        faultPoint("rollback.exchanged");
        moveItem(previous, staging / "Unconfirmed.app");
    } else {
        moveItem(previous, target);
    }
    syncFolder(parent);
    syncFolder(staging);
    faultPoint("rollback.set-aside");
    plan["Status"] = "rolled-back";
    plan["Error"] = description;
    file.write(plan);
    try {
        startDetached(target / bundle::kExecutable, {});
    } catch (const std::exception&) {
        // The previous application is back in place; starting it is a courtesy.
    }
    std::rethrow_exception(failure);
}

// Waits until the plan says "confirmed"; raises the failure that ends the wait.
void awaitConfirmation(const PlanFile& file, const InstallTiming& timing)
{
    for (int round = 0; round < timing.confirmRounds; ++round) {
        const Record plan = file.read();
        if (string(plan, "Status") == "confirmed") {
            return;
        }
        std::this_thread::sleep_for(timing.pause);
    }
    throw NativeError(messages::kNotConfirmed);
}

} // namespace

std::filesystem::path MacUpdates::plan(const MacRelease& release, const std::filesystem::path& package,
    std::string_view manifest, const std::filesystem::path& target, std::int32_t pid) const
{
    require(release.sequence > sequence && newerMacVersion(release.version, macVersion()), messages::kNotNewer);
    const std::filesystem::path location = standardized(target);
    require(linkFree(location) && location.extension() == ".app", messages::kMoveAppFirst);
    require(bundle::identifier(location) == bundle::kIdentifier, messages::kForeignBundle);
    const std::string executable = readFileBytes(location / bundle::kExecutable, kExecutableLimit);

    const std::string id = uuid();
    const Record plan = {
        { "Id", id },
        { "Status", "prepared" },
        { "Target", location.string() },
        { "Package", standardized(package).string() },
        { "Manifest", base64Encode(manifest) },
        { "PreviousHash", sha256(executable) },
        { "Pid", pid },
        { "Version", release.version },
        { "At", stamp() },
    };
    const std::string name = "updates/plans/" + id + ".json";
    m_store.write(name, jsonData(plan));
    return m_store.path(name);
}

void MacUpdates::install(const std::filesystem::path& plan)
{
    install(plan, InstallTiming {});
}

void MacUpdates::install(const std::filesystem::path& planPath, const InstallTiming& timing)
{
    // Steps up to the creation of the staging folder only read.
    const PlanFile file(std::filesystem::absolute(planPath));
    Record plan = file.read();

    const std::string id = validID(string(plan, "Id"));
    require(file.name() == id + ".json" && string(plan, "Status") == "prepared", messages::kPlanInvalid);

    const std::filesystem::path recorded = string(plan, "Target");
    require(recorded.is_absolute(), messages::kAppLocation);
    const std::filesystem::path target = standardized(recorded);
    const std::filesystem::path package = string(plan, "Package");
    require(target.extension() == ".app" && linkFree(target) && target.string().rfind("/System/", 0) != 0,
        messages::kAppLocation);

    const auto manifest = base64Decode(string(plan, "Manifest"));
    require(manifest.has_value() && !manifest->empty(), messages::kManifestMissing);

    const std::filesystem::path resources = target / bundle::kResources;
    std::error_code error;
    require(std::filesystem::is_directory(target, error) && std::filesystem::is_directory(resources, error),
        messages::kAppKeyMissing);
    const std::string key = readFileBytes(resources / bundle::kKeyFile, kKeyLimit);
    if (!validUTF8(key)) {
        throw std::system_error(EILSEQ, std::generic_category(), (resources / bundle::kKeyFile).string());
    }
    const MacUpdates updates(file.store(), key);
    const MacRelease release = updates.verify(*manifest, std::nullopt, nowSeconds(), sequence + 1);

    const std::string installedVersion = bundle::version(target).value_or(macVersion());
    require(newerMacVersion(release.version, installedVersion), messages::kSameOrOlder);

    // One byte more than announced is enough to prove a wrong size. These bytes,
    // not the file, are what gets unpacked: the file may change during the wait.
    std::string packageBytes;
    try {
        packageBytes = readFileBytes(package, static_cast<std::uint64_t>(release.bytes) + 1);
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::file_too_large) {
            throw;
        }
        throw NativeError(messages::kPackageDiffers);
    }
    require(static_cast<std::int64_t>(packageBytes.size()) == release.bytes && sha256(packageBytes) == release.sha,
        messages::kPackageDiffers);

    const std::int64_t pidValue = plan.contains("Pid") ? integralValue(plan["Pid"]).value_or(0) : 0;
    require(pidValue >= 2 && pidValue <= 2147483647, messages::kBadProcess);
    const auto oldProcess = static_cast<pid_t>(pidValue);

    bool exited = !processExists(oldProcess);
    for (int round = 0; !exited && round < timing.exitRounds; ++round) {
        std::this_thread::sleep_for(timing.pause);
        exited = !processExists(oldProcess);
    }
    require(exited, messages::kQuitFirst);

    const bool unchanged = bundle::identifier(target) == bundle::kIdentifier
        && sha256(readFileBytes(target / bundle::kExecutable, kExecutableLimit)) == string(plan, "PreviousHash");
    require(unchanged, messages::kAppChanged);

    const std::filesystem::path parent = target.parent_path();
    const std::filesystem::path staging = parent / (".Corvantile-update-" + id);
    const std::filesystem::path backup = parent / ("Corvantile-before-" + id + ".app");
    require(!itemExists(staging) && !itemExists(backup), messages::kWorkingNamesTaken);

    // From here the staging folder fills; nothing else changes until the swap.
    if (::mkdir(staging.c_str(), 0755) != 0) {
        throwErrno(staging.string());
    }
    faultPoint("update.staging-created");
    extractPackage(packageBytes, staging);
    const std::filesystem::path incoming = staging / bundle::kName;
    bundle::verifySeal(incoming);
    require(bundle::identifier(incoming) == bundle::kIdentifier && bundle::version(incoming) == release.version,
        messages::kNewBundleMismatch);
    faultPoint("update.unpacked");

    plan["Status"] = "replacing";
    plan["Backup"] = backup.string();
    file.write(plan);

    // One exchange puts the new bundle at the target and the installed one in
    // the staging folder; a failure here has moved nothing. Only then does the
    // installed one get its backup name, so a process killed at any moment
    // leaves a whole application at the target.
    exchangeItems(incoming, target);
    std::filesystem::path previous = incoming;
    pid_t launched = -1;
    try {
        syncFolder(parent);
        faultPoint("update.exchanged");
        moveItem(incoming, backup);
        previous = backup;
        syncFolder(parent);
        faultPoint("update.backed-up");
        plan["Status"] = "awaiting-start";
        file.write(plan);
        launched = launchProgram(target / bundle::kExecutable, { "--confirm-update", file.location().string() });
        faultPoint("update.launched");
        awaitConfirmation(file, timing);
    } catch (const std::exception& failure) {
        if (launched > 0) {
            terminateChild(launched);
        }
        rollback(file, plan, target, staging, previous, std::current_exception(), failure.what());
    }
}

bool confirmUpdate(
    const std::filesystem::path& planPath, std::string_view ownVersion, const std::filesystem::path& ownBundle) noexcept
{
    try {
        const PlanFile file(std::filesystem::absolute(planPath));
        Record plan = file.read();
        if (string(plan, "Status") != "awaiting-start" || string(plan, "Version") != ownVersion
            || string(plan, "Target") != standardized(ownBundle).string()) {
            return false;
        }
        plan["Status"] = "confirmed";
        file.write(plan);
        return true;
    } catch (...) {
        return false;
    }
}

int finishInterruptedUpdates(const LocalStore& store, std::string_view ownVersion,
    const std::filesystem::path& ownBundle,
    const std::function<bool(const std::filesystem::path&)>& stillWorked) noexcept
{
    int finished = 0;
    try {
        const std::string own = standardized(ownBundle).string();
        const auto entries = store.list("updates/plans");
        if (!entries) {
            return 0;
        }
        for (const auto& entry : *entries) {
            try {
                if (!entry.name.ends_with(".json")) {
                    continue;
                }
                const std::string name = "updates/plans/" + entry.name;
                Record plan = jsonRecord(store.read(name, kPlanLimit));
                const std::string status = string(plan, "Status");
                if ((status != "replacing" && status != "awaiting-start") || string(plan, "Target") != own
                    || stillWorked(store.path(name))) {
                    continue;
                }
                if (string(plan, "Version") == ownVersion) {
                    plan["Status"] = "confirmed";
                } else {
                    plan["Status"] = "rolled-back";
                    plan["Error"] = messages::kNotConfirmed;
                }
                store.write(name, jsonData(plan));
                ++finished;
            } catch (...) {
                // A plan that cannot be read or written stays as it is.
            }
        }
    } catch (...) {
    }
    return finished;
}

bool confirmUpdate(const std::filesystem::path& plan) noexcept
{
    try {
        return confirmUpdate(plan, macVersion(), bundle::current());
    } catch (...) {
        return false;
    }
}

} // namespace corvantile
