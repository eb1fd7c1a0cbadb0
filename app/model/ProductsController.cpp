// The products page's operations and the checks made without being asked.
#include "app/model/ProductsController.h"

#include <QTimer>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <tuple>

#include "app/model/AccountController.h"
#include "app/model/AppModel.h"
#include "app/model/ApplicationUpdate.h"
#include "app/model/AssistantSetup.h"
#include "app/model/Delivery.h"
#include "app/model/ModelTexts.h"
#include "app/model/Preferences.h"
#include "app/model/UserQuestions.h"
#include "core/foundation/Digest.h"
#include "core/foundation/LocalStore.h"
#include "core/foundation/NativeError.h"
#include "core/online/OnlineMessages.h"
#include "core/online/Reporting.h"

namespace corvantile {

namespace fs = std::filesystem;

namespace {

// The cap passed to the store's read when a delivered package is hashed: 16777216 bytes, that is
// 16 MiB.
constexpr std::uint64_t kPreparedLimit = 16777216;

// The folder a product's package is delivered into. For example, Id "a" and Version "1.2" give
// "product-delivery/a/1.2". prepare() hands it to settingAside so earlier copies set aside there
// can be told apart from new ones.
std::string deliveryFolder(const Product& product)
{
    return "product-delivery/" + product.Id + "/" + product.Version;
}

} // namespace

namespace {

// The folder plus the product's Filename. Its store path is the key used in both m_packageDigests
// and m_packagesLearning.
std::string deliveryName(const Product& product)
{
    return "product-delivery/" + product.Id + "/" + product.Version + "/" + product.Filename;
}

// Device, inode, size and modification time of a plain file (not followed
// through a link); nullopt for anything else.
std::optional<std::array<std::int64_t, 4>> identity(const fs::path& file)
{
    struct stat facts {};
    // lstat does not follow a link. So a link, a folder or a missing name all give nullopt, and
    // prepared() then answers no.
    if (::lstat(file.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) {
        return std::nullopt;
    }
    // Element order is device, inode, size, time, and digestOf reads the size as index 2. The time
    // is folded into nanoseconds: tv_sec 3 and tv_nsec 5 give 3000000005.
    return std::array<std::int64_t, 4> { static_cast<std::int64_t>(facts.st_dev),
        static_cast<std::int64_t>(facts.st_ino), static_cast<std::int64_t>(facts.st_size),
        static_cast<std::int64_t>(facts.st_mtim.tv_sec) * 1000000000 + facts.st_mtim.tv_nsec };
}

// The file's digest with the identity it had throughout the read; nullopt
// when it changed meanwhile or cannot be read within `limit`.
std::optional<std::pair<std::array<std::int64_t, 4>, std::string>> digestOf(
    const LocalStore& store, const std::string& name, std::uint64_t limit)
{
    const fs::path file = store.path(name);
    // The identity is taken before the read and again after it, so a file replaced or rewritten
    // during the read is not given a digest.
    const auto before = identity(file);
    if (!before) {
        return std::nullopt;
    }
    const Bytes bytes = store.read(name, limit);
    // The byte count must also equal the size seen before the read. A file that grew or shrank
    // while it was read yields nullopt rather than a digest of partial content.
    if (identity(file) != before || static_cast<std::int64_t>(bytes.size()) != (*before)[2]) {
        return std::nullopt;
    }
    return std::make_pair(*before, sha256(bytes));
}

// Whether a file last modified at `modified` (ns since 1970) had been left
// alone for long enough, when read now, for its stamp to tell a later change.
bool settledSince(std::int64_t modified)
{
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Strictly more than two seconds. A file stamped 1.5 s ago gives false, so its PackageStamp is
    // kept but marked unsettled, and prepared() asks for it to be learned again.
    return now - modified > 2'000'000'000;
}

} // namespace

// The status starts as the built-in products text. Both queues deliver their results to this
// object.
ProductsController::ProductsController(AppModel& app)
    : QObject(&app), m_app(app), m_productStatus(texts::kBuiltInProducts), m_queue(this), m_reportingQueue(this)
{
    // Any change to the metrics preference counts as the user's choice. It also lifts an earlier
    // refusal, so report() runs in this run even when nobody is signed in.
    connect(&m_app.preferences(), &Preferences::metricsEnabledChanged, this, [this] {
        m_reportingChosen = true;
        m_reportingRefused = false; // asked for again by the user
    });
}

ProductsController::~ProductsController() = default;

void ProductsController::start()
{
    // Assumes payload() and local() are present; start() is documented as raising, and nothing
    // here checks them.
    m_products = std::make_shared<ProductService>(*m_app.payload(), *m_app.local(), m_app.environment().transport);
    m_items = m_products->products();
    // Packages delivered in an earlier run get their digests learned on the worker right away, so
    // the first page build can show them as prepared.
    learnPackageDigests(m_items);
}

void ProductsController::setItems(std::vector<Product> value)
{
    // Always emits, even for an equal list, whereas setProductStatus emits only on a change.
    m_items = std::move(value);
    emit itemsChanged();
}

void ProductsController::setProductStatus(const QString& value)
{
    if (m_productStatus != value) {
        m_productStatus = value;
        emit productStatusChanged();
    }
}

bool ProductsController::prepared(const Product& product) const
{
    if (!m_app.local()) {
        return false;
    }
    try {
        const std::string name = deliveryName(product);
        const fs::path file = m_app.local()->path(name);
        const auto now = identity(file);
        if (!now) {
            return false;
        }
        // The cache is keyed by the file's full store path as a string, matching the key
        // learnPackageDigests stores.
        auto known = m_packageDigests.find(file.string());
        const bool same = known != m_packageDigests.end()
            && std::array<std::int64_t, 4> { static_cast<std::int64_t>(known->second.device),
                   static_cast<std::int64_t>(known->second.inode), known->second.size, known->second.modified }
                == *now;
        // The cache is compared with the file's current identity. When they match but the entry is
        // unsettled, the old digest still answers below while a fresh read is scheduled for after
        // the file settles.
        if (!same || !known->second.settled) {
            // Reading and hashing a package (up to 16 MiB) is the worker's, never
            // a page rebuild's: until it is learned the product counts as not
            // prepared, and the rows are rebuilt when the worker has it. A digest
            // taken right after a write holds for the same file, and is taken
            // again once the file's time can tell a later change.
            const_cast<ProductsController*>(this)->learnPackageLater(product, same ? known->second.modified : 0);
            if (!same) {
                return false;
            }
        }
        // Both the size and the sha256 must equal the catalogue entry's Bytes and Sha256.
        return known->second.size == product.Bytes && known->second.sha256 == product.Sha256;
    } catch (...) {
        return false;
    }
}

void ProductsController::learnPackageLater(const Product& product, std::int64_t modified)
{
    const std::string file = m_app.local()->path(deliveryName(product)).string();
    // A second request for the same file while one is pending returns here, so repeated page
    // rebuilds schedule a single read.
    if (!m_packagesLearning.insert(file).second) {
        return;
    }
    std::int64_t wait = 0;
    if (modified != 0) {
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // Aims 0.1 s past settledSince's two seconds, in milliseconds, clamped to 0..2100. A file
        // modified 0.5 s ago waits (2.1e9 − 0.5e9) / 1e6 = 1600 ms, and the read then finds it
        // settled. When modified is 0 the wait is 0, but the read still runs later, from the event
        // loop.
        wait = std::clamp<std::int64_t>((modified + 2'100'000'000 - now) / 1'000'000, 0, 2100);
    }
    QTimer::singleShot(static_cast<int>(wait), this, [this, product] { learnPackageDigests({ product }); });
}

void ProductsController::learnPackageDigests(const std::vector<Product>& all)
{
    if (!m_app.local()) {
        return;
    }
    // Only what was delivered is worth a worker's read.
    std::vector<Product> products;
    // Only products whose file exists are read. A path that throws is skipped.
    for (const auto& product : all) {
        try {
            std::error_code error;
            if (fs::exists(m_app.local()->path(deliveryName(product)), error)) {
                products.push_back(product);
            }
        } catch (...) {
        }
    }
    std::vector<std::string> files;
    // Paths are collected for every product, present or not, so that each one's pending mark is
    // cleared afterwards.
    for (const auto& product : all) {
        try {
            files.push_back(m_app.local()->path(deliveryName(product)).string());
        } catch (...) {
        }
    }
    // With nothing to read, the marks are cleared now. Otherwise a later prepared() could never
    // schedule that file again.
    if (products.empty()) {
        for (const auto& file : files) {
            m_packagesLearning.erase(file);
        }
        return;
    }
    using Learned = std::vector<std::pair<std::string, PackageStamp>>;
    m_queue.post(
        [local = *m_app.local(), products] {
            Learned learned;
            for (const auto& product : products) {
                try {
                    const std::string name = deliveryName(product);
                    // A file that changed during the read, or could not be read, is simply left
                    // out.
                    if (const auto digest = digestOf(local, name, kPreparedLimit)) {
                        const auto& [facts, sha] = *digest;
                        learned.emplace_back(local.path(name).string(),
                            PackageStamp { static_cast<std::uint64_t>(facts[0]), static_cast<std::uint64_t>(facts[1]),
                                facts[2], facts[3], sha, settledSince(facts[3]) });
                    }
                } catch (...) {
                    // Missing or unreadable: prepared() says no.
                }
            }
            return learned;
        },
        [this, files](std::exception_ptr, Learned learned) {
            for (const auto& file : files) {
                m_packagesLearning.erase(file);
            }
            for (auto& [file, stamp] : learned) {
                m_packageDigests.insert_or_assign(file, std::move(stamp));
            }
            // Emitting makes the rows rebuild, and prepared() then answers from the new stamps.
            if (!learned.empty()) {
                emit itemsChanged();
            }
        });
}

void ProductsController::backgroundCheck(std::function<void()> done)
{
    if (!done)
        done = [] {};
    // Gives way at once in test mode or while a user operation runs, still calling done.
    if (m_app.environment().testMode() || m_app.busy()) {
        done();
        return;
    }
    // The tail of the chain: usage report, then the application check, then done, whatever the
    // result.
    auto afterProducts = [this, done] {
        report([this, done] { m_app.update().applicationCheck([done](std::exception_ptr) { done(); }, false); });
    };
    // Without a product service the catalogue and preparation are skipped, but the report and
    // application check still run.
    if (!m_products) {
        afterProducts();
        return;
    }
    fetchCatalogue([this, afterProducts](std::exception_ptr error) {
        if (error) {
            // A failed catalogue fetch marks the page offline but does not stop the chain.
            setProductStatus(texts::kProductsOffline);
            afterProducts();
        } else if (!m_app.preferences().automaticProducts()) {
            afterProducts();
        } else {
            // A copy of the rows is consumed front to back, one product per worker job.
            prepareNext(std::make_shared<std::vector<Product>>(m_items), afterProducts);
        }
    });
}

void ProductsController::fetchCatalogue(std::function<void(std::exception_ptr)> then)
{
    m_queue.post(
        [products = m_products] {
            products->check();
            return std::make_pair(products->products(), products->status());
        },
        [this, then](std::exception_ptr error, std::pair<std::vector<Product>, std::string> result) {
            if (!error) {
                setItems(std::move(result.first));
                setProductStatus(QString::fromStdString(result.second));
            }
            // Called with the error in every case; rows and status are updated only on success.
            then(error);
        });
}

void ProductsController::prepareNext(std::shared_ptr<std::vector<Product>> pending, std::function<void()> next)
{
    if (pending->empty()) {
        next();
        return;
    }
    Product product = pending->front();
    // Removed before the job is posted, so the next call takes the following product.
    pending->erase(pending->begin());
    using Learned = std::optional<std::pair<std::string, PackageStamp>>;
    // Whether the delivered package is intact is read and hashed here, on the
    // worker, never on the UI thread; what it learns spares prepared() the read.
    m_queue.post(
        [products = m_products, local = localCopy(), product] {
            Learned learned;
            auto intact = [&] {
                if (!local) {
                    return false;
                }
                try {
                    const std::string name = deliveryName(product);
                    const auto digest = digestOf(*local, name, kPreparedLimit);
                    if (!digest) {
                        return false;
                    }
                    const auto& [facts, sha] = *digest;
                    learned.emplace(local->path(name).string(),
                        PackageStamp { static_cast<std::uint64_t>(facts[0]), static_cast<std::uint64_t>(facts[1]),
                            facts[2], facts[3], sha, settledSince(facts[3]) });
                    return facts[2] == product.Bytes && sha == product.Sha256;
                } catch (...) {
                    return false;
                }
            };
            // A missing or mismatched package is delivered again, then hashed once more so the
            // stored stamp describes the new file. The second result itself is not used.
            if (!intact()) {
                products->prepare(product);
                intact();
            }
            return learned;
        },
        [this, pending, next](std::exception_ptr error, Learned learned) {
            // Stored even when the job reported an error, so whatever digest it returned still
            // reaches prepared().
            if (learned) {
                m_packageDigests.insert_or_assign(learned->first, std::move(learned->second));
                emit itemsChanged();
            }
            // An error ends the run: the remaining products are dropped and the chain continues
            // with next.
            if (error) {
                setProductStatus(texts::kProductsOffline);
                next();
                return;
            }
            prepareNext(pending, next);
        });
}

void ProductsController::syncUsage()
{
    report([] {});
}

void ProductsController::report(std::function<void()> then)
{
    // Skips the report when the secret store was refused in this run, or when the user has neither
    // chosen reporting nor signed in.
    if (m_reportingRefused || !(m_reportingChosen || m_app.account().loggedIn())) {
        then();
        return;
    }
    // The preference is captured when the job is posted, not when it runs.
    m_reportingQueue.post([enabled = m_app.preferences().metricsEnabled(),
                              options = m_app.environment().transport] { Reporting::sync(enabled, options); },
        [this, then](std::exception_ptr error) {
            try {
                if (error)
                    std::rethrow_exception(error);
            } catch (const NativeError& refused) {
                // Only a NativeError carrying the keychain-unavailable message stops later
                // reports. Any other NativeError clears the flag, and other errors are ignored.
                m_reportingRefused = refused.message() == messages::kReportingKeychainUnavailable;
            } catch (...) {
            }
            then();
        });
}

std::optional<LocalStore> ProductsController::localCopy() const
{
    // Workers receive a copy of the store, never a reference to the application's own.
    return m_app.local() ? std::optional<LocalStore>(*m_app.local()) : std::nullopt;
}

void ProductsController::checkProducts()
{
    m_app.run([this](AppModel::Done done) {
        if (!m_products) {
            done(std::make_exception_ptr(NativeError(texts::kProductsNotReady.toStdString())));
            return;
        }
        // Shares fetchCatalogue with the background check; only this user-started path sets the
        // checked message.
        fetchCatalogue([this, done](std::exception_ptr error) {
            if (!error) {
                m_app.setMessage(texts::kCatalogChecked);
            }
            done(error);
        });
    });
}

void ProductsController::prepare(const Product& product)
{
    m_app.run([this, product](AppModel::Done done) {
        if (!m_products) {
            done(std::make_exception_ptr(NativeError(texts::kProductServiceNotReady.toStdString())));
            return;
        }
        m_queue.post(
            [products = m_products, local = localCopy(), product] {
                Delivery delivery;
                // Notes which damaged files of this name the delivery set aside, so the message
                // can list them.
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
                m_app.questions().copy(QString::fromStdString(delivery.instructions));
                // damagedKept adds one note for each set-aside name recorded in delivery.setAside.
                QString message = texts::kPackagePrepared + damagedKept(delivery);
                // The setup flow's search, without its question: a preparation
                // never stops for a dialog, and the message says what to do.
                const auto application = m_app.assistant().findWorkBuddy();
                if (!application || !m_app.assistant().openApplication(*application)) {
                    message += texts::kWorkBuddyMissing;
                }
                m_app.setMessage(message);
                done(nullptr);
            });
    });
}

} // namespace corvantile
