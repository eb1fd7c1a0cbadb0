#pragma once

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/model/AppModel.h"
#include "app/model/SerialQueue.h"
#include "core/products/MacUpdates.h"

namespace corvantile {

// The application's own update: looking for a newer release, downloading and
// verifying its package, and handing the installation to a copy of the
// bridge. Also finishes, at start, an installation that stopped half-way.
class ApplicationUpdate : public QObject {
    Q_OBJECT
public:
    explicit ApplicationUpdate(AppModel& app);
    ~ApplicationUpdate() override;

    AppModel& app() const { return m_app; }
    const MacUpdates* updater() const { return m_updater.get(); }
    // The release on offer, and its signed manifest.
    const std::optional<MacRelease>& appRelease() const { return m_appRelease; }
    const Bytes& appManifest() const { return m_appManifest; }
    // The package downloaded and verified for the offered release; empty while
    // none is, and forgotten whenever the offered release changes.
    const std::optional<std::filesystem::path>& updatePackage() const { return m_updatePackage; }
    // "重启并更新" may be offered: the package belongs to the release on offer.
    bool updateReady() const;

    // Reads the update key from the payload and tells how an interrupted
    // installation ended. Raises.
    void start();

    // Looks for a newer application release (raises through `done`). Only a
    // manual check reports that the application is up to date.
    void applicationCheck(AppModel::Done done, bool manual = true);
    // The help menu's "检查应用更新".
    void checkApplication();
    // "下载应用更新" / "重启并更新": downloads the offered release, or hands the
    // installation to a copy of the bridge and quits.
    void installApplication();

    // Tells the installer that started this program (--confirm-update <plan>)
    // that the new version runs.
    void confirmInstallation(const QString& plan) const;

    bool working() const { return m_queue.busy(); }

signals:
    void appReleaseChanged();
    void appManifestChanged();
    void updatePackageChanged();

private:
    // Whether an installer still works on an update plan (start-up recovery).
    bool installerAtWork(const std::filesystem::path& plan) const;
    // Offers `release`; a different release than the one on offer forgets the
    // package downloaded for that one.
    void offerRelease(const MacRelease& release, Bytes manifest);
    // Keeps `package` as verified for `release`, unless another release is on
    // offer by now (a download in flight for a replaced release is dropped).
    bool keepPackage(const MacRelease& release, const std::filesystem::path& package);
    // The first press of "下载应用更新", and the second, "重启并更新".
    void download(AppModel::Done done);
    void install(AppModel::Done done);

    AppModel& m_app;
    std::shared_ptr<MacUpdates> m_updater;
    SerialQueue m_queue;
    std::optional<MacRelease> m_appRelease;
    Bytes m_appManifest;
    std::optional<std::filesystem::path> m_updatePackage;
    std::optional<MacRelease> m_updatePackageRelease; // the release m_updatePackage was verified for
};

} // namespace corvantile
