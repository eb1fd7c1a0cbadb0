// The products page's operations and the application side of a self-update.
#include "app/model/AppModel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <tuple>

#include "app/model/ModelTexts.h"
#include "app/model/UserQuestions.h"
#include "core/foundation/Digest.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/SystemError.h"
#include "core/products/AppBundle.h"

namespace corvantile {

namespace fs = std::filesystem;

namespace {

// The bridge is a few megabytes; this only guards against reading something absurd.
constexpr std::uint64_t kBridgeLimit = 512ull << 20;

struct Delivery {
    fs::path location;
    std::string instructions;
    std::vector<std::string> setAside; // damaged earlier deliveries kept under new names
};

std::string deliveryFolder(const Product& product)
{
    return "product-delivery/" + product.Id + "/" + product.Version;
}

// Earlier files of this name that were set aside because their bytes had changed.
std::set<std::string> damagedNames(const LocalStore& store, const std::string& folder, const std::string& file)
{
    std::set<std::string> names;
    const std::string prefix = file + ".damaged-";
    if (auto entries = store.list(folder)) {
        for (const auto& entry : *entries) {
            if (entry.name.starts_with(prefix)) {
                names.insert(entry.name);
            }
        }
    }
    return names;
}

// Runs a delivery and notes which earlier files of its name it set aside meanwhile.
template <class Deliver>
std::vector<std::string> settingAside(
    const LocalStore* store, const std::string& folder, const std::string& file, Deliver deliver)
{
    const auto before = store ? damagedNames(*store, folder, file) : std::set<std::string> {};
    deliver();
    std::vector<std::string> added;
    if (store) {
        for (const auto& name : damagedNames(*store, folder, file)) {
            if (!before.contains(name)) {
                added.push_back(name);
            }
        }
    }
    return added;
}

// Owner-only permissions on a file of the store, without following a link at its name.
void makeOwnerExecutable(const fs::path& file)
{
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        throwErrno(file.string());
    }
    if (::fchmod(fd.get(), 0700) != 0) {
        throwErrno(file.string());
    }
}

} // namespace

void AppModel::checkProducts()
{
    run([this](Done done) {
        if (!m_products) {
            done(std::make_exception_ptr(NativeError(texts::kProductsNotReady.toStdString())));
            return;
        }
        m_productQueue.post(
            [products = m_products] {
                products->check();
                return std::make_pair(products->products(), products->status());
            },
            [this, done](std::exception_ptr error, std::pair<std::vector<Product>, std::string> result) {
                if (error) {
                    done(error);
                    return;
                }
                setItems(std::move(result.first));
                setProductStatus(QString::fromStdString(result.second));
                setMessage(texts::kCatalogChecked);
                done(nullptr);
            });
    });
}

void AppModel::prepare(const Product& product)
{
    run([this, product](Done done) {
        if (!m_products) {
            done(std::make_exception_ptr(NativeError(texts::kProductServiceNotReady.toStdString())));
            return;
        }
        m_productQueue.post(
            [products = m_products, local = m_local, product] {
                Delivery delivery;
                delivery.setAside = settingAside(local ? &*local : nullptr, deliveryFolder(product), product.Filename,
                    [&] { std::tie(delivery.location, delivery.instructions) = products->prepare(product); });
                return delivery;
            },
            [this, done](std::exception_ptr error, Delivery delivery) {
                if (error) {
                    done(error);
                    return;
                }
                // The rows show whether each product is prepared.
                emit itemsChanged();
                m_questions.copy(QString::fromStdString(delivery.instructions));
                QString message = texts::kPackagePrepared;
                for (const auto& name : delivery.setAside) {
                    message += texts::kDamagedKept.arg(QString::fromStdString(name));
                }
                const fs::path places[] = { "/Applications/WorkBuddy.app",
                    m_environment.home / "Applications" / "WorkBuddy.app" };
                bool opened = false;
                for (const auto& place : places) {
                    std::error_code missing;
                    if (fs::exists(place, missing)) {
                        opened = m_questions.open(QUrl::fromLocalFile(QString::fromStdString(place.string())));
                        break;
                    }
                }
                if (!opened) {
                    message += texts::kWorkBuddyMissing;
                }
                setMessage(message);
                done(nullptr);
            });
    });
}

void AppModel::installApplication()
{
    run([this](Done done) {
        if (!m_updater || !m_appRelease) {
            done(nullptr);
            return;
        }
        if (!m_updatePackage) {
            // First press: download and verify; the user presses again to install.
            m_updateQueue.post(
                [updater = m_updater, release = *m_appRelease, manifest = m_appManifest] {
                    const std::string file = release.sha + ".zip";
                    Delivery delivery;
                    delivery.setAside = settingAside(&updater->store(), "updates/packages", file,
                        [&] { delivery.location = updater->prepare(release, manifest); });
                    return delivery;
                },
                [this, done](std::exception_ptr error, Delivery delivery) {
                    if (error) {
                        done(error);
                        return;
                    }
                    m_updatePackage = delivery.location;
                    emit updatePackageChanged();
                    QString message = texts::kUpdatePrepared;
                    for (const auto& name : delivery.setAside) {
                        message += texts::kDamagedKept.arg(QString::fromStdString(name));
                    }
                    setMessage(message);
                    done(nullptr);
                });
            return;
        }
        try {
            const fs::path target = bundle::containing(m_environment.executable);
            const fs::path plan
                = m_updater->plan(*m_appRelease, *m_updatePackage, m_appManifest, target, ::getpid());
            if (!m_local) {
                done(nullptr);
                return;
            }
            // The bridge runs from a copy in the data folder: the bundle is what it replaces.
            const std::string bridge = readFileBytes(target / bundle::kBridge, kBridgeLimit);
            const fs::path installer
                = m_local->preserve("update-helper/" + sha256(bridge) + "/CorvantileBridge", bridge);
            makeOwnerExecutable(installer);
            const QString program = QString::fromStdString(installer.string());
            if (!m_questions.startDetached(
                    program, { QStringLiteral("--install-update"), QString::fromStdString(plan.string()) })) {
                throw NativeError(texts::kInstallerNotStarted.arg(program).toStdString());
            }
        } catch (...) {
            done(std::current_exception());
            return;
        }
        done(nullptr);
        m_questions.quit();
    });
}

} // namespace corvantile
