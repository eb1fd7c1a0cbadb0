/*
 * Tests the macOS update path from planning to a confirmed or rolled-back install. The fixture
 * builds a sealed old bundle in a temporary Applications folder and a sealed new bundle packed
 * into a package. A manifest for that package is signed by the shared openssl signer, and
 * MacUpdates::plan writes the plan. Installs are driven three ways: through the bridge program, by
 * MacUpdates::install directly, or by the install helper killed at a chosen step. Outcomes are
 * judged by tree digests of folders, by the plan's Status, and by starts(), which reads the log
 * named by CORVANTILE_TEST_APP_LOG where started applications record their version and arguments.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/foundation/Build.h"
#include "core/foundation/Digest.h"
#include "core/foundation/Messages.h"
#include "core/foundation/NativeError.h"
#include "core/products/AppBundle.h"
#include "core/products/Base64.h"
#include "core/products/BundleSeal.h"
#include "core/products/MacUpdates.h"
#include "core/products/PackageArchive.h"
#include "core/products/ProductsMessages.h"
#include "tests/products/Signer.h"
#include "tests/support/TreeDigest.h"

using namespace corvantile;
using corvantile::testing::readFile;
using corvantile::testing::sharedSigner;
using corvantile::testing::TempDir;
using corvantile::testing::treeDigest;
using corvantile::testing::writeFile;

namespace {

// Prefix of the download URLs in every manifest built here.
const std::string kBase = build::kServiceURL;

// Short waits for the failure roads; the bridge always uses the real ones.
const InstallTiming kQuick { std::chrono::milliseconds(20), 5, 25 };

// Turns a call into the message of the NativeError it throws, or an empty string when it returns;
// any other exception propagates to the test.
std::string outcome(const std::function<void()>& call)
{
    try {
        call();
    } catch (const NativeError& error) {
        return error.message();
    }
    return "";
}

// A process id that no longer exists.
pid_t finishedProcess()
{
    // The child exits at once and waitpid reaps it, so the returned id names no running process;
    // plans default to it as the Pid of an old application that has already quit.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// A bundle to build: the program copied in as its executable, an optional version that is left out
// of the info file when absent, and an identifier that defaults to the real one.
struct BundleSpec {
    std::string program;
    std::optional<std::string> version;
    std::string identifier = bundle::kIdentifier;
};

void makeBundle(const std::filesystem::path& app, const BundleSpec& shape)
{
    // The info file is written as JSON; sealing runs only after every file, key and filler
    // included, is in place, so any later change to the tree breaks the seal.
    std::filesystem::create_directories(app / "Contents/MacOS");
    std::filesystem::copy_file(shape.program, app / bundle::kExecutable);
    std::filesystem::permissions(app / bundle::kExecutable, std::filesystem::perms(0755));
    Json info = { { bundle::kIdentifierKey, shape.identifier } };
    if (shape.version) {
        info[bundle::kVersionKey] = *shape.version;
    }
    writeFile(app / bundle::kInfoFile, info.dump());
    // Each bundle carries the shared signer's public key, so manifests from sharedSigner verify
    // against the installed application; moving Resources away gives kAppKeyMissing below.
    writeFile(app / "Contents/Resources/Payload/update-public-key.xml", sharedSigner().keyXML());
    // Incompressible filler: a package is at least 1,024 bytes even around a tiny program.
    writeFile(app / "Contents/Resources/Payload/filler.bin", randomBytes(2048));
    bundle::seal(app);
}

Json manifestFor(const std::string& package, const std::string& version, std::int64_t sequence)
{
    // The manifest was published a minute ago and expires in 86400 s (one day), so verification at
    // nowSeconds() accepts it.
    const std::int64_t now = nowSeconds();
    const std::string filename = "Corvantile-Mac-" + version + "-x64.zip";
    // The x64 entry carries the package's real SHA-256 and size; the arm64 copy shares them and
    // differs only in architecture, file name and URL, and it is listed first in Packages.
    const Json entry
        = { { "Arch", "x64" }, { "Filename", filename }, { "Url", kBase + "/api/public-download?file=" + filename },
              { "Sha256", sha256(package) }, { "Bytes", package.size() } };
    Json other = entry;
    other["Arch"] = "arm64";
    other["Filename"] = "Corvantile-Mac-" + version + "-arm64.zip";
    other["Url"] = kBase + "/api/public-download?file=" + other["Filename"].get<std::string>();
    return { { "Schema", 1 }, { "Product", "CorvantileMac" }, { "Channel", "stable" }, { "Sequence", sequence },
        { "PublishedAt", now - 60 }, { "ExpiresAt", now + 86400 }, { "Version", version },
        { "Packages", Json::array({ other, entry }) } };
}

// An installed old application, a downloaded package of a new one, its signed
// manifest and a plan, all in a temporary folder.
class UpdateInstallTest : public ::testing::Test {
protected:
    // Each test starts from a fresh temporary folder holding an installed 0.2.0-preview.2 bundle
    // of OLD_APP; the log variable is set before anything can start an application, and the
    // destructor removes it.
    UpdateInstallTest()
    {
        ::setenv("CORVANTILE_TEST_APP_LOG", (m_temp / "starts.log").c_str(), 1);
        makeBundle(target(), { OLD_APP, "0.2.0-preview.2" });
    }
    ~UpdateInstallTest() override { ::unsetenv("CORVANTILE_TEST_APP_LOG"); }

    std::filesystem::path applications() const { return m_temp / "Applications"; }
    // A program for bundles that are never started: keeps the refusal cases small.
    std::string tinyProgram() const
    {
        // Written once per fixture and reused by every bundle that asks for it.
        const auto script = m_temp / "tiny.sh";
        if (!std::filesystem::exists(script)) {
            writeFile(script, "#!/bin/sh\nexit 0\n");
        }
        return script.string();
    }
    std::filesystem::path target() const { return applications() / "Corvantile.app"; }
    std::filesystem::path package() const { return m_temp / "data/updates/packages/package.zip"; }

    // Builds the new bundle (changed by `adjust` after sealing) and packs it.
    void buildPackage(const BundleSpec& shape, const std::function<void(const std::filesystem::path&)>& adjust = {})
    {
        // Emptied first, so repeated calls within one test never mix files from two bundles.
        const auto folder = m_temp / "build";
        std::filesystem::remove_all(folder);
        makeBundle(folder / "Corvantile.app", shape);
        // adjust runs after makeBundle has sealed, so anything it changes makes the packed bundle
        // fail its seal.
        if (adjust) {
            adjust(folder / "Corvantile.app");
        }
        std::filesystem::create_directories(package().parent_path());
        writePackage(folder, package(), "");
    }

    // Signs a manifest for the package and writes the plan through MacUpdates.plan.
    std::filesystem::path makePlan(const std::string& version = "0.3.0", pid_t pid = finishedProcess())
    {
        // The manifest carries the hash and size of these exact bytes with sequence 3; m_manifest
        // keeps it so tests can compare it with the plan's Base64 Manifest field.
        const std::string bytes = readFile(package());
        m_manifest = sharedSigner().envelope(manifestFor(bytes, version, 3));
        const MacUpdates updates(LocalStore(m_temp / "data"), sharedSigner().keyXML());
        const MacRelease release = updates.verify(m_manifest, std::nullopt, nowSeconds(), 3);
        // The plan is written under data/updates/plans as <Id>.json, and its path is returned; the
        // default pid names a process that has already exited.
        return updates.plan(release, package(), m_manifest, target(), pid);
    }

    // plan reads a plan file as a Record; rewrite edits it through a callback and writes it back,
    // for cases that tamper with a prepared plan.
    Record plan(const std::filesystem::path& file) const { return jsonRecord(readFile(file)); }
    void rewrite(const std::filesystem::path& file, const std::function<void(Record&)>& change) const
    {
        Record record = plan(file);
        change(record);
        writeFile(file, jsonData(record));
    }

    std::string starts() const
    {
        // The error_code overload keeps a failed check from throwing; no log means no application
        // was started and reads as an empty string.
        std::error_code error;
        return std::filesystem::exists(m_temp / "starts.log", error) ? readFile(m_temp / "starts.log") : std::string();
    }

    TempDir m_temp;
    std::string m_manifest;
};

struct ProgramResult {
    int status = -1;
    std::string error;
};

ProgramResult runBridge(const std::filesystem::path& plan, const std::filesystem::path& errorFile)
{
    // Paths are single-quoted for the shell, and stderr goes to errorFile so the exact message can
    // be compared.
    const std::string command = std::string("'") + BRIDGE_PROGRAM + "' --install-update '" + plan.string() + "' 2>'"
        + errorFile.string() + "'";
    const int raw = std::system(command.c_str());
    ProgramResult result;
    // -1 stands for a shell that did not exit normally.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.error = readFile(errorFile);
    return result;
}

struct HelperResult {
    bool killed = false;
    int status = -1;
};

// Runs the installer helper on the plan, killed at the given step (0: never).
HelperResult runInstaller(const std::filesystem::path& plan, int killAt)
{
    // Passed to the helper as its second argument; 0 never kills it.
    const std::string step = std::to_string(killAt);
    const pid_t child = ::fork();
    if (child == 0) {
        // The helper's output goes to /dev/null; 127 is the child's exit status when execl fails.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execl(INSTALL_HELPER, INSTALL_HELPER, plan.c_str(), step.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int raw = 0;
    // Retries waitpid after a signal interrupts it, so raw is always the finished helper's status.
    while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) { }
    HelperResult result;
    // killed is true only for SIGKILL; a normal exit leaves the exit code in status.
    result.killed = WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

} // namespace

TEST_F(UpdateInstallTest, BridgeInstallsAConfirmedUpdateEndToEnd)
{
    buildPackage({ NEW_APP, "0.3.0" });
    const auto oldExecutable = readFile(target() / bundle::kExecutable);
    const std::filesystem::path planFile = makePlan();
    const Record prepared = plan(planFile);
    EXPECT_EQ(string(prepared, "Status"), "prepared");
    EXPECT_EQ(string(prepared, "Target"), target().string());
    EXPECT_EQ(string(prepared, "Package"), package().string());
    // The plan pins the SHA-256 of the installed executable; the cases below that rewrite it by
    // hand get kAppChanged.
    EXPECT_EQ(string(prepared, "PreviousHash"), sha256(oldExecutable));
    EXPECT_EQ(*base64Decode(string(prepared, "Manifest")), m_manifest);
    EXPECT_EQ(planFile, m_temp / ("data/updates/plans/" + string(prepared, "Id") + ".json"));

    const ProgramResult result = runBridge(planFile, m_temp / "stderr.txt");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.error, "");

    const std::string id = string(prepared, "Id");
    const Record done = plan(planFile);
    EXPECT_EQ(string(done, "Status"), "confirmed");
    // After the swap, the old bundle stays whole as Corvantile-before-<Id>.app beside the target,
    // and the staging folder .Corvantile-update-<Id> is kept.
    EXPECT_EQ(string(done, "Backup"), (applications() / ("Corvantile-before-" + id + ".app")).string());
    EXPECT_EQ(bundle::version(target()), "0.3.0");
    EXPECT_EQ(bundle::version(applications() / ("Corvantile-before-" + id + ".app")), "0.2.0-preview.2");
    EXPECT_EQ(readFile(applications() / ("Corvantile-before-" + id + ".app") / bundle::kExecutable), oldExecutable);
    EXPECT_TRUE(std::filesystem::is_directory(applications() / (".Corvantile-update-" + id)));
    EXPECT_NO_THROW(bundle::verifySeal(target()));
    // The new version logged exactly one start, with --confirm-update and the plan path, and the
    // plan reads confirmed.
    EXPECT_EQ(starts(), "0.3.0 --confirm-update " + planFile.string() + "\n");

    // A plan is installed at most once.
    const auto before = treeDigest(applications());
    // A second run finds the plan no longer prepared, so it exits with 1 and kPlanInvalid and
    // leaves the Applications tree identical.
    const ProgramResult again = runBridge(planFile, m_temp / "stderr.txt");
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.error, std::string(messages::kPlanInvalid) + "\n");
    EXPECT_EQ(treeDigest(applications()), before);
}

TEST_F(UpdateInstallTest, BridgeReportsARefusalOnStandardErrorAndChangesNothing)
{
    buildPackage({ tinyProgram(), "0.3.0" });
    const std::filesystem::path planFile = makePlan();
    // Changed after planning, so its hash no longer matches the plan's PreviousHash.
    writeFile(target() / bundle::kExecutable, "#!/bin/sh\necho updated by hand\n");
    const auto before = treeDigest(m_temp.path());
    const ProgramResult result = runBridge(planFile, m_temp / "stderr.txt");
    // The redirection created stderr.txt after the digest was taken, so it is removed before the
    // comparison.
    std::filesystem::remove(m_temp / "stderr.txt");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.error, std::string(messages::kAppChanged) + "\n");
    EXPECT_EQ(treeDigest(m_temp.path()), before);
}

TEST_F(UpdateInstallTest, UnconfirmedStartIsRolledBackAndTheOldVersionStartedAgain)
{
    buildPackage({ SILENT_APP, "0.3.0" });
    const auto original = treeDigest(target());
    const std::filesystem::path planFile = makePlan();
    const std::string id = string(plan(planFile), "Id");

    // SILENT_APP does not confirm, so install gives up within the short kQuick waits and reports
    // kNotConfirmed.
    EXPECT_EQ(outcome([&] { MacUpdates::install(planFile, kQuick); }), messages::kNotConfirmed);

    // The rollback puts the old bundle back at the target exactly; the unconfirmed 0.3.0 bundle
    // stays in the staging folder as Unconfirmed.app, and no backup name remains.
    EXPECT_EQ(treeDigest(target()), original);
    const auto staging = applications() / (".Corvantile-update-" + id);
    EXPECT_EQ(bundle::version(staging / "Unconfirmed.app"), "0.3.0");
    EXPECT_FALSE(std::filesystem::exists(applications() / ("Corvantile-before-" + id + ".app")));
    const Record after = plan(planFile);
    EXPECT_EQ(string(after, "Status"), "rolled-back");
    EXPECT_EQ(string(after, "Error"), messages::kNotConfirmed);

    // The restored application is started again, detached and without arguments.
    const std::string expected = "0.3.0 --confirm-update " + planFile.string() + "\n0.2.0-preview.2\n";
    // The old version is started detached, so its log line may come later; this polls up to 250 ×
    // 20 ms = 5 s.
    for (int round = 0; round < 250 && starts() != expected; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(starts(), expected);
    // A rolled-back plan cannot be installed again.
    EXPECT_EQ(outcome([&] { MacUpdates::install(planFile, kQuick); }), messages::kPlanInvalid);
}

TEST_F(UpdateInstallTest, RefusalsBeforeTheSwapLeaveEverythingInPlace)
{
    buildPackage({ tinyProgram(), "0.3.0" });
    // Each case spoils one thing about a freshly made plan, returns the plan path to install, and
    // names the message install must throw.
    struct Case {
        std::string name;
        std::function<std::filesystem::path(const std::filesystem::path&)> arrange; // returns the plan to install
        std::string expected;
    };
    // Wraps a Record change into an arrange function that rewrites the plan in place and returns
    // the same path.
    const auto edit = [this](std::function<void(Record&)> change) {
        return [this, change](const std::filesystem::path& file) {
            rewrite(file, change);
            return file;
        };
    };
    const std::vector<Case> cases = {
        { "plan named after another id",
            [](const std::filesystem::path& file) {
                // The file name no longer matches the Id inside the plan.
                const auto renamed = file.parent_path() / "0123456789abcdef0123456789abcdef.json";
                std::filesystem::rename(file, renamed);
                return renamed;
            },
            messages::kPlanInvalid },
        { "upper-case id",
            [this](const std::filesystem::path& file) {
                Record record = plan(file);
                std::string id = string(record, "Id");
                // The upper-cased Id is written to a file of the same name, so the name and the Id
                // agree and only the case is wrong; the lower-case file stays beside it.
                std::transform(id.begin(), id.end(), id.begin(), ::toupper);
                record["Id"] = id;
                const auto renamed = file.parent_path() / (id + ".json");
                writeFile(renamed, jsonData(record));
                return renamed;
            },
            messages::kBadID },
        { "plan not prepared", edit([](Record& r) { r["Status"] = "replacing"; }), messages::kPlanInvalid },
        { "plan not an object",
            [](const std::filesystem::path& file) {
                writeFile(file, "[]");
                return file;
            },
            messages::kRecordFormat },
        { "target without the app extension", edit([this](Record& r) { r["Target"] = applications().string(); }),
            messages::kAppLocation },
        { "target under /System/", edit([](Record& r) { r["Target"] = "/System/Applications/Corvantile.app"; }),
            messages::kAppLocation },
        { "target through a link",
            [&, this](const std::filesystem::path& file) {
                // The target reaches the real bundle through a symlinked folder.
                std::filesystem::create_directory_symlink(applications(), m_temp / "Linked");
                return edit([this](Record& r) { r["Target"] = (m_temp / "Linked/Corvantile.app").string(); })(file);
            },
            messages::kAppLocation },
        { "manifest not Base64", edit([](Record& r) { r["Manifest"] = "!!"; }), messages::kManifestMissing },
        { "manifest missing", edit([](Record& r) { r.erase("Manifest"); }), messages::kManifestMissing },
        { "installed bundle without resources",
            [this](const std::filesystem::path& file) {
                // Moving Resources away removes the installed public key, so install has nothing
                // to check the manifest against.
                std::filesystem::rename(target() / "Contents/Resources", m_temp / "Resources");
                return file;
            },
            messages::kAppKeyMissing },
        { "manifest of sequence 2", edit([this](Record& r) {
             // A correctly signed manifest with sequence 2 replaces the one planned with sequence
             // 3.
             r["Manifest"] = base64Encode(sharedSigner().envelope(manifestFor(readFile(package()), "0.3.0", 2)));
         }),
            messages::kUpdateIdentity },
        { "manifest signed by another key", edit([](Record& r) {
             Json envelope = Json::parse(*base64Decode(string(r, "Manifest")));
             // 256 bytes is the length of a 2048-bit RSA signature, so only the signature's
             // content is wrong.
             envelope["Signature"] = base64Encode(std::string(256, 'x'));
             r["Manifest"] = base64Encode(envelope.dump());
         }),
            messages::kEnvelopeSignature },
        { "installed version is the release",
            [this](const std::filesystem::path& file) {
                // The installed info file now declares 0.3.0, the release's own version.
                writeFile(target() / bundle::kInfoFile,
                    Json { { "CFBundleIdentifier", bundle::kIdentifier }, { "CorvantileVersion", "0.3.0" } }.dump());
                return file;
            },
            messages::kSameOrOlder },
        { "no installed version counts as this build", edit([this](Record& r) {
             // With the version key gone and the manifest re-signed for 0.2.0-preview.2, install
             // still answers kSameOrOlder.
             writeFile(target() / bundle::kInfoFile, Json { { "CFBundleIdentifier", bundle::kIdentifier } }.dump());
             r["Manifest"]
                 = base64Encode(sharedSigner().envelope(manifestFor(readFile(package()), "0.2.0-preview.2", 3)));
         }),
            messages::kSameOrOlder },
        { "package one byte longer",
            [this](const std::filesystem::path& file) {
                // One extra byte changes both the size and the hash compared with the manifest.
                writeFile(package(), readFile(package()) + "x");
                return file;
            },
            messages::kPackageDiffers },
        { "no process id", edit([](Record& r) { r.erase("Pid"); }), messages::kBadProcess },
        { "process id 1", edit([](Record& r) { r["Pid"] = 1; }), messages::kBadProcess },
        { "old application still running", edit([](Record& r) { r["Pid"] = ::getpid(); }), messages::kQuitFirst },
        { "installed program changed by hand",
            [this](const std::filesystem::path& file) {
                writeFile(target() / bundle::kExecutable, "#!/bin/sh\necho updated by hand\n");
                return file;
            },
            messages::kAppChanged },
        { "installed bundle of another identity",
            [this](const std::filesystem::path& file) {
                writeFile(target() / bundle::kInfoFile, Json { { "CFBundleIdentifier", "com.example.other" } }.dump());
                return file;
            },
            messages::kAppChanged },
        { "backup name taken",
            [this](const std::filesystem::path& file) {
                // A folder already holds the backup name that the install would rename the old
                // bundle to.
                std::filesystem::create_directory(
                    applications() / ("Corvantile-before-" + string(plan(file), "Id") + ".app"));
                return file;
            },
            messages::kWorkingNamesTaken },
    };
    // One case appends to the package, so these bytes restore it before each case.
    const std::string pristine = readFile(package());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh installation, package and plan.
        std::filesystem::remove_all(applications());
        std::filesystem::remove_all(m_temp / "Linked");
        std::filesystem::remove_all(m_temp / "Resources");
        makeBundle(target(), { tinyProgram(), "0.2.0-preview.2" });
        writeFile(package(), pristine);
        const std::filesystem::path planFile = c.arrange(makePlan());
        // The whole temporary folder is digested, plan included: a refusal here neither moves
        // files nor updates the plan.
        const auto before = treeDigest(m_temp.path());
        EXPECT_EQ(outcome([&] { MacUpdates::install(planFile, kQuick); }), c.expected);
        EXPECT_EQ(treeDigest(m_temp.path()), before);
    }
    // No case reaches the point of starting an application.
    EXPECT_EQ(starts(), "");
}

TEST_F(UpdateInstallTest, BadNewBundlesAreRefusedWithTheStagingFolderLeft)
{
    struct Case {
        std::string name;
        std::function<void()> build;
        std::string expected;
    };
    // The staging folder is named after the plan's Id.
    const auto staging = [this](const std::filesystem::path& planFile) {
        return applications() / (".Corvantile-update-" + string(plan(planFile), "Id"));
    };
    const std::vector<Case> cases = {
        { "file added after sealing",
            [this] {
                // The extra file is added after sealing, so the unpacked bundle fails its seal
                // check, reported as kSystemOperation.
                buildPackage(
                    { tinyProgram(), "0.3.0" }, [](const auto& app) { writeFile(app / "Contents/MacOS/extra", "x"); });
            },
            messages::kSystemOperation },
        { "program changed after sealing",
            [this] {
                buildPackage({ tinyProgram(), "0.3.0" },
                    [](const auto& app) { writeFile(app / bundle::kExecutable, "#!/bin/sh\n"); });
            },
            messages::kSystemOperation },
        { "entry escaping the staging folder",
            [this] {
                buildPackage({ tinyProgram(), "0.3.0" });
                // Overwrites package() with a zip written directly through libarchive instead of
                // writePackage, so it can hold an entry whose path climbs with "..".
                archive* writer = archive_write_new();
                archive_write_set_format_zip(writer);
                archive_write_open_filename(writer, package().c_str());
                // A plausible first entry, then one that climbs out.
                const std::string padding = randomBytes(4096);
                for (const auto& [name, data] :
                    { std::pair<std::string, std::string> { "Corvantile.app/Contents/pad", padding },
                        std::pair<std::string, std::string> { "../../escaped", "hi" } }) {
                    archive_entry* entry = archive_entry_new();
                    archive_entry_set_pathname(entry, name.c_str());
                    archive_entry_set_filetype(entry, AE_IFREG);
                    archive_entry_set_perm(entry, 0644);
                    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
                    archive_write_header(writer, entry);
                    archive_write_data(writer, data.data(), data.size());
                    archive_entry_free(entry);
                }
                archive_write_close(writer);
                archive_write_free(writer);
            },
            messages::kSystemOperation },
        { "other version inside",
            [this] {
                // The manifest says 0.3.0 but the bundle inside says 0.3.1, which is found only
                // after unpacking.
                buildPackage({ tinyProgram(), "0.3.1" });
            },
            messages::kNewBundleMismatch },
        { "other identity inside",
            [this] {
                buildPackage({ tinyProgram(), "0.3.0", "com.example.other" });
            },
            messages::kNewBundleMismatch },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(applications());
        makeBundle(target(), { tinyProgram(), "0.2.0-preview.2" });
        const auto installed = treeDigest(target());
        c.build();
        const std::filesystem::path planFile = makePlan();
        EXPECT_EQ(outcome([&] { MacUpdates::install(planFile, kQuick); }), c.expected);
        // In every case the installed bundle is untouched, the staging folder remains, the plan
        // stays prepared, and no "escaped" file appears in Applications or in the temporary
        // folder.
        EXPECT_EQ(treeDigest(target()), installed);
        EXPECT_TRUE(std::filesystem::is_directory(staging(planFile)));
        EXPECT_EQ(string(plan(planFile), "Status"), "prepared");
        EXPECT_FALSE(std::filesystem::exists(m_temp / "escaped"));
        EXPECT_FALSE(std::filesystem::exists(applications() / "escaped"));
    }
}

TEST_F(UpdateInstallTest, PlanRefusesOldReleasesAndUnusualApplications)
{
    buildPackage({ tinyProgram(), "0.3.0" });
    const MacUpdates updates(LocalStore(m_temp / "data"), sharedSigner().keyXML());
    const std::string bytes = readFile(package());
    const auto releaseOf = [&](const std::string& version, std::int64_t sequence) {
        const std::string envelope = sharedSigner().envelope(manifestFor(bytes, version, sequence));
        // The last argument is 2 here where makePlan passes 3; releases of sequence 2 and 3 both
        // verify and reach plan, which does the refusing.
        return updates.verify(envelope, std::nullopt, nowSeconds(), 2);
    };
    // Fixtures for the location cases: a link to Applications, a bundle with a foreign identifier,
    // and a bundle folder without the .app extension.
    std::filesystem::create_directory_symlink(applications(), m_temp / "Linked");
    makeBundle(m_temp / "Other/Corvantile.app", { tinyProgram(), "0.2.0-preview.2", "com.example.other" });
    makeBundle(m_temp / "Other/Corvantile", { tinyProgram(), "0.2.0-preview.2" });

    struct Case {
        std::string name;
        MacRelease release;
        std::filesystem::path target;
        std::string expected;
    };
    const std::vector<Case> cases = {
        { "same version", releaseOf("0.2.0-preview.2", 3), target(), messages::kNotNewer },
        { "older version", releaseOf("0.1.0", 3), target(), messages::kNotNewer },
        { "sequence of this build", releaseOf("0.3.0", 2), target(), messages::kNotNewer },
        { "reached through a link", releaseOf("0.3.0", 3), m_temp / "Linked/Corvantile.app", messages::kMoveAppFirst },
        { "without the app extension", releaseOf("0.3.0", 3), m_temp / "Other/Corvantile", messages::kMoveAppFirst },
        { "foreign bundle", releaseOf("0.3.0", 3), m_temp / "Other/Corvantile.app", messages::kForeignBundle },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome([&] { updates.plan(c.release, package(), "{}", c.target, 4242); }), c.expected) << c.name;
    }
    // No refusal creates the plans folder.
    EXPECT_FALSE(std::filesystem::exists(m_temp / "data/updates/plans"));
}

TEST_F(UpdateInstallTest, ConfirmationOnlyForTheAwaitedVersionAtItsOwnBundle)
{
    buildPackage({ tinyProgram(), "0.3.0" });
    const std::filesystem::path planFile = makePlan();
    // Only a plan awaiting the start can be confirmed, so the prepared plan is switched to that
    // status first.
    rewrite(planFile, [](Record& r) { r["Status"] = "awaiting-start"; });
    const std::string waiting = readFile(planFile);

    // A wrong bundle location, a wrong version or a missing plan file each return false, without
    // touching the plan or creating folders.
    EXPECT_FALSE(confirmUpdate(planFile, "0.3.0", m_temp / "Elsewhere/Corvantile.app"));
    EXPECT_FALSE(confirmUpdate(planFile, "0.3.1", target()));
    EXPECT_FALSE(confirmUpdate(m_temp / "missing/plan.json", "0.3.0", target()));
    EXPECT_EQ(readFile(planFile), waiting);
    EXPECT_FALSE(std::filesystem::exists(m_temp / "missing"));

    // Confirmation changes only Status; every other field keeps its value.
    EXPECT_TRUE(confirmUpdate(planFile, "0.3.0", target()));
    Record confirmed = jsonRecord(waiting);
    confirmed["Status"] = "confirmed";
    EXPECT_EQ(plan(planFile), confirmed);
    // Only a plan that is awaiting the start is confirmed.
    EXPECT_FALSE(confirmUpdate(planFile, "0.3.0", target()));
}

TEST_F(UpdateInstallTest, UnpacksTheVerifiedBytesEvenWhenThePackageChangesMeanwhile)
{
    // Two well-formed packages of the same version: the verified bytes go in place, and the
    // swapped bytes are kept to overwrite them later.
    buildPackage({ NEW_APP, "0.3.0" });
    const std::string verified = readFile(package());
    // Another well-formed package of the same version: only its bytes tell it apart.
    buildPackage({ tinyProgram(), "0.3.0" });
    const std::string swapped = readFile(package());
    writeFile(package(), verified);

    // The old application rewrites the package just before it exits, while the
    // installer waits for it.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    // The child plays the old application: its pid goes into the plan, and once the go byte
    // arrives it sleeps half a second, overwrites the package and exits.
    const pid_t old = ::fork();
    if (old == 0) {
        char byte = 0;
        [[maybe_unused]] ssize_t ignored = ::read(go[0], &byte, 1);
        ::usleep(500000);
        const int fd = ::open(package().c_str(), O_WRONLY | O_TRUNC);
        ignored = ::write(fd, swapped.data(), swapped.size());
        ::_exit(0);
    }
    ::close(go[0]);
    // The reaper collects the child as soon as it exits, so it does not linger as a zombie.
    std::thread reaper([old] {
        int status = 0;
        ::waitpid(old, &status, 0);
    });
    const std::filesystem::path planFile = makePlan("0.3.0", old);
    // The go byte is sent only after the plan exists, so the package changes during the install
    // and not before planning.
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    // Longer waits than kQuick, so the install outlasts the child's half-second delay.
    const InstallTiming patient { std::chrono::milliseconds(20), 250, 100 };
    EXPECT_EQ(outcome([&] { MacUpdates::install(planFile, patient); }), "");
    reaper.join();

    // The package on disk now holds the swapped bytes, yet the installed executable is NEW_APP's:
    // install unpacked the bytes it verified.
    EXPECT_EQ(readFile(package()), swapped);
    EXPECT_EQ(string(plan(planFile), "Status"), "confirmed");
    EXPECT_EQ(sha256(readFile(target() / bundle::kExecutable)), sha256(readFile(NEW_APP)));
}

TEST_F(UpdateInstallTest, AKilledInstallerAlwaysLeavesAWholeApplicationAtTheTarget)
{
    // Killed at every step boundary of an install that is confirmed and of one
    // that is rolled back.
    for (const std::string program : { NEW_APP, SILENT_APP }) {
        bool finished = false;
        // Steps are tried from 1 upward until the helper runs to the end without being killed; 40
        // is the upper bound, and finished must be true by then.
        for (int step = 1; !finished && step <= 40; ++step) {
            SCOPED_TRACE(program + " killed at step " + std::to_string(step));
            std::filesystem::remove_all(applications());
            makeBundle(target(), { OLD_APP, "0.2.0-preview.2" });
            const auto oldBundle = treeDigest(target());
            buildPackage({ program, "0.3.0" });
            const auto newBundle = treeDigest(m_temp / "build/Corvantile.app");
            const std::string packageBytes = readFile(package());
            const std::filesystem::path planFile = makePlan();
            const std::string id = string(plan(planFile), "Id");

            const HelperResult result = runInstaller(planFile, step);
            // A helper that was not killed means the kill step lies past its last step, so the
            // install completed.
            finished = !result.killed;
            if (finished) {
                EXPECT_EQ(result.status, program == NEW_APP ? 0 : 1);
                EXPECT_EQ(string(plan(planFile), "Status"), program == NEW_APP ? "confirmed" : "rolled-back");
            }

            // At every kill point the target passes its seal and holds either the old bundle or
            // the new one, whole.
            EXPECT_NO_THROW(bundle::verifySeal(target()));
            const auto installed = treeDigest(target());
            EXPECT_TRUE(installed == oldBundle || installed == newBundle);

            // Nothing is deleted: the old bundle is whole in one place, and so is
            // the new one once the replacement has begun.
            const auto staging = applications() / (".Corvantile-update-" + id);
            // Every place a bundle can be: the target, the backup, the staged copy under the
            // bundle name, and Unconfirmed.app after a rollback.
            const std::vector<std::filesystem::path> places = { target(),
                applications() / ("Corvantile-before-" + id + ".app"), staging / bundle::kName,
                staging / "Unconfirmed.app" };
            int oldCopies = 0;
            int newCopies = 0;
            for (const auto& place : places) {
                const auto digest = treeDigest(place);
                oldCopies += digest == oldBundle ? 1 : 0;
                newCopies += digest == newBundle ? 1 : 0;
            }
            // The old bundle is whole in exactly one place; the new one is required exactly once
            // only after the plan has left prepared.
            EXPECT_EQ(oldCopies, 1);
            if (string(plan(planFile), "Status") != "prepared") {
                EXPECT_EQ(newCopies, 1);
            }
            // The package itself is never modified.
            EXPECT_EQ(readFile(package()), packageBytes);
        }
        EXPECT_TRUE(finished) << program;
    }
}
