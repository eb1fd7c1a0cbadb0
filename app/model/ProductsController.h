#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/model/SerialQueue.h"
#include "core/foundation/LocalStore.h"
#include "core/products/ProductService.h"

namespace corvantile {

class AppModel;

// The products page: the verified catalogue, the delivered packages, and the
// checks the program makes without being asked (catalogue, usage report,
// application update).
class ProductsController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString productStatus READ productStatus NOTIFY productStatusChanged)

public:
    explicit ProductsController(AppModel& app);
    ~ProductsController() override;

    AppModel& app() const { return m_app; }
    const ProductService* service() const { return m_products.get(); }
    const std::vector<Product>& items() const { return m_items; }
    const QString& productStatus() const { return m_productStatus; }
    // A product counts as prepared when its delivered file holds exactly its bytes.
    bool prepared(const Product& product) const;

    // Opens the catalogue shipped in the payload. Raises.
    void start();

    // "检查产品更新": fetches and verifies the catalogue.
    void checkProducts();
    // "准备并使用" / "再次准备": delivers the verified package, copies the import
    // instructions and opens the assistant.
    void prepare(const Product& product);
    // Products, usage report and application update, without being asked.
    // Never raises; gives way to a running user operation.
    void backgroundCheck(std::function<void()> done = {});
    // Reports installation and usage as the user allows (the 120-second
    // timer); errors are ignored.
    void syncUsage();

    bool working() const { return m_queue.busy() || m_reportingQueue.busy(); }

signals:
    void itemsChanged();
    void productStatusChanged();

private:
    void setItems(std::vector<Product> value);
    void setProductStatus(const QString& value);
    // Fetches and verifies the catalogue on the worker; the rows follow it.
    void fetchCatalogue(std::function<void(std::exception_ptr)> then);
    // The usage report on its worker, then `then` on the UI thread.
    void report(std::function<void()> then);
    // A copy of the data folder's store for a worker, when there is one.
    std::optional<LocalStore> localCopy() const;
    void prepareNext(std::shared_ptr<std::vector<Product>> pending, std::function<void()> next);

    // prepared(): each delivered package's digest by the identity of its file
    // (device, inode, size, modification time), so a page rebuild does not
    // read and hash the package again while the file stays the same.
    struct PackageStamp {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modified = 0; // nanoseconds
        std::string sha256;
        // The file had not changed for a while when it was read. A change
        // within the same tick of the file system clock keeps the time, so a
        // digest taken right after a write is not trusted again.
        bool settled = false;
    };
    // Hashes the delivered packages of `products` on the worker and keeps
    // their digests for prepared().
    void learnPackageDigests(const std::vector<Product>& products);
    // prepared() met a package it cannot vouch for: learned on the worker, at
    // once, or once a just-written file has settled (`modified`, ns; 0: at once).
    void learnPackageLater(const Product& product, std::int64_t modified);

    AppModel& m_app;
    std::shared_ptr<ProductService> m_products;
    std::vector<Product> m_items;
    QString m_productStatus;
    // One serial worker per service that is not safe for concurrent callers.
    SerialQueue m_queue;
    SerialQueue m_reportingQueue;
    // The usage credential lives in the secret store, whose unlock prompt
    // must not meet a user who asked for nothing that needs it: reports wait
    // until the user signed in or switched reporting in this run, and stop
    // for the run once the store was refused (a dismissed prompt).
    bool m_reportingChosen = false;
    bool m_reportingRefused = false;
    mutable std::map<std::string, PackageStamp> m_packageDigests;
    std::set<std::string> m_packagesLearning; // files a worker is asked about
};

} // namespace corvantile
