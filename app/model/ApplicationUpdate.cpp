// The application side of a self-update.
#include "app/model/ApplicationUpdate.h"

#include <unistd.h>

#include <fstream>

#include "app/model/Delivery.h"
#include "app/model/ModelTexts.h"
#include "app/model/Preferences.h"
#include "app/model/ProductsController.h"
#include "app/model/UserQuestions.h"
#include "core/foundation/Digest.h"
#include "core/foundation/LocalStore.h"
#include "core/foundation/NativeError.h"
#include "core/products/AppBundle.h"
#include "core/products/ProductsMessages.h"

namespace corvantile {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kKeyFileLimit = 1048576;
// The bridge is a few megabytes; this only guards against reading something absurd.
constexpr std::uint64_t kBridgeLimit = 512ull << 20;

} // namespace

ApplicationUpdate::ApplicationUpdate(AppModel& app) : QObject(&app), m_app(app), m_queue(this) {}

ApplicationUpdate::~ApplicationUpdate() = default;

void ApplicationUpdate::start()
{
    const LocalStore& local = *m_app.local();
    const AppEnvironment& environment = m_app.environment();
    const std::string key = readFileBytes(*m_app.payload() / "update-public-key.xml", kKeyFileLimit);
    m_updater = std::make_shared<MacUpdates>(local, key, environment.transport);

    // An installer that stopped after exchanging the bundles left its plan
    // unfinished: this start is the one that tells how it ended.
    finishInterruptedUpdates(local, macVersion(), bundle::containing(environment.executable),
        [this](const fs::path& plan) { return installerAtWork(plan); });
}

void ApplicationUpdate::confirmInstallation(const QString& plan) const
{
    confirmUpdate(toPath(plan));
}

bool ApplicationUpdate::installerAtWork(const fs::path& plan) const
{
    // The installer this program was started by waits for this start's confirmation.
    if (auto confirming = m_app.environment().option(QStringLiteral("--confirm-update"))) {
        std::error_code error;
        if (fs::equivalent(toPath(*confirming), plan, error)) {
            return true;
        }
    }
    // An installer still running: a process whose arguments are "--install-update <plan>".
    const fs::path processes = m_app.environment().processes.value_or("/proc");
    std::error_code error;
    for (fs::directory_iterator it(processes, error), end; !error && it != end; it.increment(error)) {
        std::ifstream in(it->path() / "cmdline", std::ios::binary);
        std::vector<std::string> arguments;
        for (std::string argument; std::getline(in, argument, '\0');) {
            arguments.push_back(argument);
        }
        for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
            std::error_code different;
            if (arguments[i] == "--install-update" && fs::equivalent(arguments[i + 1], plan, different)) {
                return true;
            }
        }
    }
    return false;
}

void ApplicationUpdate::applicationCheck(AppModel::Done done, bool manual)
{
    if (!m_updater) {
        done(nullptr);
        return;
    }
    m_queue.post([updater = m_updater] { return updater->check(); },
        [this, done, manual](std::exception_ptr error, std::pair<MacRelease, Bytes> found) {
            if (error) {
                done(error);
                return;
            }
            const MacRelease& release = found.first;
            if (release.sequence > MacUpdates::sequence && newerMacVersion(release.version, macVersion())) {
                offerRelease(release, found.second);
                if (!m_app.preferences().automaticAppDownloads() || updateReady()) {
                    m_app.setMessage(texts::kUpdateAvailable);
                    done(nullptr);
                    return;
                }
                m_queue.post(
                    [updater = m_updater, release, manifest = found.second] {
                        return updater->prepare(release, manifest);
                    },
                    [this, done, release](std::exception_ptr error, fs::path package) {
                        if (error) {
                            done(m_appRelease == release ? error : nullptr);
                            return;
                        }
                        keepPackage(release, package);
                        m_app.setMessage(texts::kUpdateAvailable);
                        done(nullptr);
                    });
                return;
            }
            // Only a check the user asked for reports "up to date"; a background
            // check must not hide a start-up error or contradict an offered update.
            if (manual) {
                m_app.setMessage(m_appRelease ? texts::kUpdateAvailable
                                        : QStringLiteral("Corvantile ") + nativeVersion() + texts::kUpToDateSuffix);
            }
            done(nullptr);
        });
}

void ApplicationUpdate::offerRelease(const MacRelease& release, Bytes manifest)
{
    const bool changed = m_appRelease != release;
    m_appRelease = release;
    m_appManifest = std::move(manifest);
    if (changed) {
        m_updatePackage.reset();
        m_updatePackageRelease.reset();
        emit appReleaseChanged();
        emit updatePackageChanged();
    }
    emit appManifestChanged();
}

bool ApplicationUpdate::keepPackage(const MacRelease& release, const fs::path& package)
{
    if (m_appRelease != release) {
        return false;
    }
    m_updatePackage = package;
    m_updatePackageRelease = release;
    emit updatePackageChanged();
    return true;
}

bool ApplicationUpdate::updateReady() const
{
    return m_appRelease && m_updatePackage && m_updatePackageRelease == m_appRelease;
}

void ApplicationUpdate::checkApplication()
{
    m_app.run([this](AppModel::Done done) { applicationCheck(std::move(done), true); });
}

void ApplicationUpdate::installApplication()
{
    m_app.run([this](AppModel::Done done) {
        if (!m_updater || !m_appRelease) {
            done(nullptr);
        } else if (!updateReady()) {
            download(std::move(done));
        } else {
            install(std::move(done));
        }
    });
}

void ApplicationUpdate::download(AppModel::Done done)
{
    // First press: download and verify; the user presses again to install.
    const MacRelease release = *m_appRelease;
    m_queue.post(
        [updater = m_updater, release, manifest = m_appManifest] {
            const std::string file = release.sha + ".zip";
            Delivery delivery;
            delivery.setAside = settingAside(&updater->store(), "updates/packages", file,
                [&] { delivery.location = updater->prepare(release, manifest); });
            return delivery;
        },
        [this, done, release](std::exception_ptr error, Delivery delivery) {
            if (error) {
                done(error);
                return;
            }
            if (!keepPackage(release, delivery.location)) {
                // Another release was offered meanwhile; its own download comes next.
                done(nullptr);
                return;
            }
            m_app.setMessage(texts::kUpdatePrepared + damagedKept(delivery));
            done(nullptr);
        });
}

void ApplicationUpdate::install(AppModel::Done done)
{
    if (!m_app.local()) {
        done(nullptr);
        return;
    }
    const MacRelease release = *m_appRelease;
    // Planned and checked on the worker: the package is hashed once more the
    // way the installer will, so a package that would be refused after the
    // quit is refused here, with the installer's own message, while the
    // window is still open.
    m_queue.post(
        [updater = m_updater, local = *m_app.local(), release, package = *m_updatePackage, manifest = m_appManifest,
            executable = m_app.environment().executable] {
            Bytes bytes;
            try {
                bytes = readFileBytes(package, static_cast<std::uint64_t>(release.bytes) + 1);
            } catch (const std::system_error&) {
                throw NativeError(messages::kPackageDiffers);
            }
            require(static_cast<std::int64_t>(bytes.size()) == release.bytes && sha256(bytes) == release.sha,
                messages::kPackageDiffers);
            const fs::path target = bundle::containing(executable);
            const fs::path plan = updater->plan(release, package, manifest, target, ::getpid());
            // The bridge runs from a copy in the data folder: the bundle is what it replaces.
            const std::string bridge = readFileBytes(target / bundle::kBridge, kBridgeLimit);
            const fs::path installer = local.preserve("update-helper/" + sha256(bridge) + "/CorvantileBridge", bridge);
            makeOwnerExecutable(installer);
            return std::make_pair(installer, plan);
        },
        [this, done, release](std::exception_ptr error, std::pair<fs::path, fs::path> planned) {
            if (error) {
                done(error);
                return;
            }
            if (m_appRelease != release) {
                done(std::make_exception_ptr(NativeError(messages::kPackageDiffers)));
                return;
            }
            const QString program = QString::fromStdString(planned.first.string());
            if (!m_app.questions().startDetached(
                    program, { QStringLiteral("--install-update"), QString::fromStdString(planned.second.string()) })) {
                done(std::make_exception_ptr(NativeError(texts::kInstallerNotStarted.arg(program).toStdString())));
                return;
            }
            done(nullptr);
            m_app.questions().quit();
        });
}

} // namespace corvantile
