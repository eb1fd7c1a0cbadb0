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
#include "core/products/ProductsMessages.h"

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
            [this, done, product](std::exception_ptr error, Delivery delivery) {
                if (error) {
                    done(error);
                    return;
                }
                // The rows show whether each product is prepared; its digest is
                // learned on the worker first, so the rows need not read it.
                learnPackageDigests({ product });
                m_questions.copy(QString::fromStdString(delivery.instructions));
                QString message = texts::kPackagePrepared;
                for (const auto& name : delivery.setAside) {
                    message += texts::kDamagedKept.arg(QString::fromStdString(name));
                }
                // The setup flow's search, without its question: a preparation
                // never stops for a dialog, and the message says what to do.
                const auto application = findWorkBuddy();
                if (!application || !openApplication(*application)) {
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
        const MacRelease release = *m_appRelease;
        if (!updateReady()) {
            // First press: download and verify; the user presses again to install.
            m_updateQueue.post(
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
                    QString message = texts::kUpdatePrepared;
                    for (const auto& name : delivery.setAside) {
                        message += texts::kDamagedKept.arg(QString::fromStdString(name));
                    }
                    setMessage(message);
                    done(nullptr);
                });
            return;
        }
        if (!m_local) {
            done(nullptr);
            return;
        }
        // Planned and checked on the worker: the package is hashed once more the
        // way the installer will, so a package that would be refused after the
        // quit is refused here, with the installer's own message, while the
        // window is still open.
        m_updateQueue.post(
            [updater = m_updater, local = *m_local, release, package = *m_updatePackage, manifest = m_appManifest,
                executable = m_environment.executable] {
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
                const fs::path installer
                    = local.preserve("update-helper/" + sha256(bridge) + "/CorvantileBridge", bridge);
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
                if (!m_questions.startDetached(program,
                        { QStringLiteral("--install-update"), QString::fromStdString(planned.second.string()) })) {
                    done(std::make_exception_ptr(NativeError(texts::kInstallerNotStarted.arg(program).toStdString())));
                    return;
                }
                done(nullptr);
                m_questions.quit();
            });
    });
}

} // namespace corvantile
