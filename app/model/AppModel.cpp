#include "app/model/AppModel.h"

#include "app/model/WorkbenchCache.h"

#include <QDir>
#include <QTimer>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <fstream>
#include <unistd.h>

#include "app/model/ModelTexts.h"
#include "app/model/HistorySearch.h"
#include "app/model/UserQuestions.h"
#include "core/assistant/AssistantConnection.h"
#include "core/business/BusinessStore.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Build.h"
#include "core/foundation/Digest.h"
#include "core/online/Reporting.h"
#include "core/products/AppBundle.h"

namespace corvantile {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSettingsLimit = 524288;
constexpr std::uint64_t kKeyFileLimit = 1048576;
constexpr std::uint64_t kPreparedLimit = 16777216;
constexpr const char* kPreferencesFile = "native-preferences.json";
constexpr const char* kWorkspaceFile = "workspace.json";

fs::path toPath(const QString& text)
{
    return fs::path(text.toStdString());
}

QString fromPath(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

// The data folder: $XDG_DATA_HOME (when absolute) or ~/.local/share, then Corvantile.
fs::path defaultDataFolder(const fs::path& home)
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        return fs::path(xdg) / "Corvantile";
    }
    return home / ".local" / "share" / "Corvantile";
}

} // namespace

QString nativeVersion()
{
    return QString::fromStdString(macVersion());
}

QColor brand()
{
    return QColor::fromRgbF(0.075f, 0.45f, 0.4f, 1.0f);
}

AppEnvironment AppEnvironment::current(const QStringList& arguments)
{
    AppEnvironment environment;
    environment.arguments = arguments;
    std::error_code error;
    environment.executable = fs::read_symlink("/proc/self/exe", error);
    environment.workingDirectory = fs::current_path(error);
    environment.home = toPath(QDir::homePath());
    return environment;
}

fs::path AppEnvironment::resolvedDataFolder() const
{
    return dataFolder.empty() ? defaultDataFolder(home) : dataFolder;
}

std::optional<QString> AppEnvironment::option(const QString& name) const
{
    // The program name is never an option.
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == name) {
            return arguments[i + 1];
        }
    }
    return std::nullopt;
}

AppModel::AppModel(AppEnvironment environment, UserQuestions& questions, QObject* parent)
    : QObject(parent)
    , m_environment(std::move(environment))
    , m_questions(questions)
    , m_connectionStatus(texts::kNotConnected)
    , m_page(kPageWorkbench)
    , m_accountLabel(texts::kSignIn)
    , m_productStatus(texts::kBuiltInProducts)
    , m_accountQueue(this)
    , m_productQueue(this)
    , m_updateQueue(this)
    , m_reportingQueue(this)
    , m_workspaceQueue(this)
{
    try {
        construct();
    } catch (...) {
        m_message = errorText(std::current_exception());
    }
    watchWorkspace();
    m_search = new HistorySearch(m_environment.resolvedDataFolder(), this);
    connect(this, &AppModel::workspacePathChanged, m_search, [this] { m_search->setWorkspace(m_workspacePath); });
    m_search->setWorkspace(m_workspacePath);
}

void AppModel::setAssistantSearch(bool value)
{
    if (value == m_assistantSearch) {
        return;
    }
    m_assistantSearch = value;
    savePreferences();
    emit assistantSearchChanged();
}

AppModel::~AppModel() = default;

bool AppModel::installerAtWork(const fs::path& plan) const
{
    // The installer this program was started by waits for this start's confirmation.
    if (auto confirming = m_environment.option(QStringLiteral("--confirm-update"))) {
        std::error_code error;
        if (fs::equivalent(toPath(*confirming), plan, error)) {
            return true;
        }
    }
    // An installer still running: a process whose arguments are "--install-update <plan>".
    const fs::path processes = m_environment.processes.value_or("/proc");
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

void AppModel::construct()
{
    m_account = std::make_shared<AccountService>(m_environment.transport);

    m_local.emplace(m_environment.resolvedDataFolder());

    // A broken or foreign preferences file is ignored; the next save replaces it.
    try {
        const Record preferences = jsonRecord(m_local->read(kPreferencesFile, kSettingsLimit));
        auto flag = [&](const char* key) {
            auto it = preferences.find(key);
            return it == preferences.end() || !it->is_boolean() || it->get<bool>();
        };
        m_metricsEnabled = flag("metricsEnabled");
        m_automaticProducts = flag("automaticProducts");
        m_automaticAppDownloads = flag("automaticAppDownloads");
        m_desktopNotifications = flag("desktopNotifications");
        if (auto it = preferences.find(kAssistantSearchKey); it != preferences.end() && it->is_boolean()) {
            m_assistantSearch = it->get<bool>();
        }
        if (auto it = preferences.find("workBuddyPath"); it != preferences.end() && it->is_string()) {
            m_workBuddyChoice = fs::path(it->get<std::string>());
        }
    } catch (...) {
    }

    // Inside an installed bundle the resources sit beside the program; started
    // from elsewhere, the working directory's Resources folder stands in.
    const fs::path bundled = bundle::containing(m_environment.executable) / bundle::kResources / "Payload";
    std::error_code missing;
    m_payload = fs::is_directory(bundled, missing) ? bundled : m_environment.workingDirectory / "Resources";

    const std::string key = readFileBytes(*m_payload / "update-public-key.xml", kKeyFileLimit);
    m_updater = std::make_shared<MacUpdates>(*m_local, key, m_environment.transport);

    // An installer that stopped after exchanging the bundles left its plan
    // unfinished: this start is the one that tells how it ended.
    finishInterruptedUpdates(*m_local, macVersion(), bundle::containing(m_environment.executable),
        [this](const fs::path& plan) { return installerAtWork(plan); });

    m_products = std::make_shared<ProductService>(*m_payload, *m_local, m_environment.transport);
    m_items = m_products->products();
    learnPackageDigests(m_items);

    std::optional<fs::path> remembered;
    try {
        const Record record = jsonRecord(m_local->read(kWorkspaceFile, kSettingsLimit));
        bool allStrings = true;
        for (const auto& [name, value] : record.items()) {
            allStrings = allStrings && value.is_string();
        }
        if (allStrings && record.contains("path")) {
            remembered = fs::path(record["path"].get<std::string>());
        }
    } catch (...) {
    }
    // A remembered folder that is gone, also behind a link whose target was
    // deleted, is passed over without a word.
    std::error_code absent;
    if (remembered && !remembered->empty() && fs::exists(*remembered, absent)) {
        m_workspace.emplace(*remembered);
        m_workspacePath = fromPath(m_workspace->store().root());
        // The notes come with the first refresh, read on its worker: a year's
        // worth would hold the window's first frame.
    }

    if (auto smoke = m_environment.option(QStringLiteral("--native-smoke-workspace"))) {
        // Nothing of the remembered workspace stays on screen when the given one is refused.
        m_workspace.reset();
        m_workspacePath.clear();
        m_notes.clear();
        m_workspace.emplace(toPath(*smoke));
        m_workspacePath = fromPath(m_workspace->store().root());
    }
}

// ---- Setters ------------------------------------------------------------------

void AppModel::setMetricsEnabled(bool value)
{
    if (m_metricsEnabled != value) {
        m_metricsEnabled = value;
        emit metricsEnabledChanged();
    }
}

void AppModel::setAutomaticProducts(bool value)
{
    if (m_automaticProducts != value) {
        m_automaticProducts = value;
        emit automaticProductsChanged();
    }
}

void AppModel::setAutomaticAppDownloads(bool value)
{
    if (m_automaticAppDownloads != value) {
        m_automaticAppDownloads = value;
        emit automaticAppDownloadsChanged();
    }
}

void AppModel::setDesktopNotifications(bool value)
{
    if (m_desktopNotifications != value) {
        m_desktopNotifications = value;
        emit desktopNotificationsChanged();
    }
}

void AppModel::setPage(const QString& value)
{
    if (m_page != value) {
        m_page = value;
        emit pageChanged();
    }
}

void AppModel::setMessage(const QString& value)
{
    ++m_messageSerial;
    if (m_message != value) {
        m_message = value;
        emit messageChanged();
    }
}

void AppModel::setBusy(bool value)
{
    if (m_busy != value) {
        m_busy = value;
        emit busyChanged();
    }
}

void AppModel::setItems(std::vector<Product> value)
{
    m_items = std::move(value);
    emit itemsChanged();
}

void AppModel::setProductStatus(const QString& value)
{
    if (m_productStatus != value) {
        m_productStatus = value;
        emit productStatusChanged();
    }
}

std::vector<CustomerNote> AppModel::setNotes(std::vector<CustomerNote> value)
{
    if (m_notes != value) {
        std::swap(m_notes, value);
        emit notesChanged();
        emit attentionCountChanged();
    }
    return value;
}

std::vector<Record> AppModel::setVolumeProposals(std::vector<Record> value)
{
    if (m_volumeProposals != value) {
        std::swap(m_volumeProposals, value);
        emit volumeProposalsChanged();
    }
    return value;
}

std::vector<Record> AppModel::setTickets(std::vector<Record> value)
{
    if (m_tickets != value) {
        std::swap(m_tickets, value);
        emit ticketsChanged();
        emit attentionCountChanged();
    }
    return value;
}

std::vector<Record> AppModel::setReminders(std::vector<Record> value)
{
    if (m_reminders != value) {
        std::swap(m_reminders, value);
        emit remindersChanged();
    }
    return value;
}

void AppModel::setConnectionStatus(const QString& value)
{
    if (m_connectionStatus != value) {
        m_connectionStatus = value;
        emit connectionStatusChanged();
    }
}

void AppModel::setAccount(const std::optional<AccountSession>& session)
{
    const bool loggedIn = session.has_value();
    const QString label = session ? QString::fromStdString(session->user.maskedEmail) : texts::kSignIn;
    if (m_loggedIn != loggedIn) {
        m_loggedIn = loggedIn;
        emit loggedInChanged();
    }
    if (m_accountLabel != label) {
        m_accountLabel = label;
        emit accountLabelChanged();
    }
}

// ---- Attention -------------------------------------------------------------------

int AppModel::attentionCount() const
{
    int count = 0;
    for (const auto& ticket : m_tickets) {
        const std::string status = string(ticket, "Status");
        count += status == "pending" || status == "result_review";
    }
    for (const auto& note : m_notes) {
        count += note.Status == "proposed" || note.Status == "clarify";
    }
    return count;
}

bool AppModel::working() const
{
    return m_accountQueue.busy() || m_productQueue.busy() || m_updateQueue.busy() || m_reportingQueue.busy()
        || m_workspaceQueue.busy() || m_refreshing;
}

// ---- Account restore and the busy discipline -----------------------------------------

void AppModel::restore(std::function<void()> done)
{
    if (m_environment.testMode()) {
        if (done)
            done();
        return;
    }
    m_accountQueue.post(
        [account = m_account] {
            account->restore();
            return account->session();
        },
        [this, done](std::exception_ptr error, std::optional<AccountSession> session) {
            if (error) {
                setMessage(errorText(error));
            } else {
                setAccount(session);
            }
            if (done)
                done();
        });
}

void AppModel::run(Operation operation)
{
    if (m_busy) {
        return;
    }
    setBusy(true);
    setMessage(texts::kWorking);
    const auto serial = m_messageSerial;
    operation([this, serial](std::exception_ptr error) {
        if (error) {
            setMessage(errorText(error));
        } else if (m_messageSerial == serial) {
            // Nothing was said: "正在处理…" must not claim work that has ended.
            setMessage(QString());
        }
        setBusy(false);
    });
}

void AppModel::savePreferences()
{
    if (!m_local) {
        return;
    }
    Record preferences = {
        { "automaticAppDownloads", m_automaticAppDownloads },
        { "automaticProducts", m_automaticProducts },
        { "desktopNotifications", m_desktopNotifications },
        { "metricsEnabled", m_metricsEnabled },
    };
    // Off is the default and is written as nothing, like before the switch existed.
    if (m_assistantSearch) {
        preferences[kAssistantSearchKey] = true;
    }
    if (m_workBuddyChoice) {
        preferences["workBuddyPath"] = m_workBuddyChoice->string();
    }
    try {
        m_local->write(kPreferencesFile, jsonData(preferences));
    } catch (...) {
        setMessage(errorText(std::current_exception()));
    }
}

// ---- Workbench refresh ---------------------------------------------------------------

namespace {

struct RefreshResult {
    std::optional<std::vector<CustomerNote>> notes;
    std::optional<std::vector<Record>> tickets;
    std::optional<std::vector<Record>> reminders;
    std::optional<std::vector<Record>> volumes;
    std::exception_ptr error;
    std::optional<bool> responded;
    bool configured = false; // the assistant's configuration names this workspace
};

// Whether the assistant's configuration holds this installation's entry for
// the workspace at `root` (what configure() writes).
bool assistantConfigured(const AssistantConnection& connection, const fs::path& root)
{
    try {
        const Record config = jsonRecord(connection.home().read(AssistantConnection::kConfigFile, kSettingsLimit));
        const Json& args = config.at("mcpServers").at(AssistantConnection::kKey).at("args");
        return args.is_array() && !args.empty() && args.back() == BusinessStore(root).workspace();
    } catch (...) {
        return false;
    }
}

} // namespace

void AppModel::refreshBusiness(std::function<void()> done)
{
    if (m_refreshing) {
        // Folded: every request made during a refresh is served by one more after it.
        m_refreshAgain = true;
        if (done)
            m_nextRefreshWaiters.push_back(std::move(done));
        return;
    }
    if (done)
        m_refreshWaiters.push_back(std::move(done));
    startRefresh();
}

void AppModel::startRefresh()
{
    auto finish = [this] {
        auto waiters = std::move(m_refreshWaiters);
        m_refreshWaiters.clear();
        for (auto& waiter : waiters)
            waiter();
    };
    if (!m_workspace) {
        finish();
        return;
    }
    std::optional<BusinessStore> store;
    try {
        store.emplace(m_workspace->store().root());
    } catch (...) {
        finish();
        return;
    }
    // Recovery takes the inbox lock, so it stays on this thread with every other
    // changing operation; the program never contends with itself for a lock.
    if (m_recoveredWorkspace != store->workspace()) {
        try {
            store->recover();
            m_recoveredWorkspace = store->workspace();
        } catch (...) {
            setMessage(errorText(std::current_exception()));
            finish();
            return;
        }
    }

    m_refreshing = true;
    const fs::path root = m_workspace->store().root();
    if (!m_refreshCache)
        m_refreshCache = std::make_shared<std::unique_ptr<WorkbenchCache>>();
    m_workspaceQueue.post(
        [workspace = *m_workspace, root, local = m_local, home = m_environment.home, cache = m_refreshCache] {
            RefreshResult result;
            // What the previous refresh decoded stays valid for files that did
            // not change; a different workspace starts afresh.
            if (!*cache || (*cache)->root() != root)
                *cache = std::make_unique<WorkbenchCache>(root);
            WorkbenchCache& files = **cache;
            bool listed = true;
            try {
                files.list(workspace.store());
            } catch (...) {
                result.error = std::current_exception();
                listed = false;
            }
            // Each list loads on its own: one malformed note must not freeze the
            // decision requests and reminders. The first error is the one shown.
            auto load = [&result](auto& into, auto&& read) {
                try {
                    into = read();
                } catch (...) {
                    if (!result.error)
                        result.error = std::current_exception();
                }
            };
            if (listed) {
                load(result.notes, [&] { return files.notes(workspace.store()); });
            }
            load(result.tickets, [&] { return files.tickets(BusinessStore(root)); });
            if (listed) {
                load(result.reminders, [&] { return files.actions(BusinessStore(root), workspace.store()); });
            }
            load(result.volumes, [&] { return files.volumeProposals(BusinessStore(root)); });
            if (local) {
                try {
                    const AssistantConnection connection(*local, home);
                    result.responded = connection.responded(BusinessStore(root));
                    result.configured = assistantConfigured(connection, root);
                } catch (...) {
                }
            }
            return result;
        },
        [this, root, finish](std::exception_ptr, RefreshResult result) {
            m_refreshing = false;
            // A refresh for a workspace that is no longer current is dropped.
            if (m_workspace && m_workspace->store().root() == root) {
                if (result.notes)
                    result.notes = setNotes(std::move(*result.notes));
                if (result.tickets)
                    result.tickets = setTickets(std::move(*result.tickets));
                if (result.reminders)
                    result.reminders = setReminders(std::move(*result.reminders));
                if (result.volumes)
                    result.volumes = setVolumeProposals(std::move(*result.volumes));
                if (result.responded)
                    setConnectionStatus(*result.responded ? texts::kResponded
                            : result.configured               ? texts::kAwaitingAssistant
                                                              : texts::kNoAssistantConnection);
                if (result.error) {
                    m_refreshError = errorText(result.error);
                    setMessage(m_refreshError);
                } else if (!m_refreshError.isEmpty()) {
                    if (m_message == m_refreshError)
                        setMessage(QString());
                    m_refreshError.clear();
                }
                // Settles in the background once an active folder grows past its
                // threshold (on the worker, after this refresh).
                tidyWorkspace(true);
            }
            // The lists replaced (or read again unchanged) are thousands of small
            // allocations: freed here they would stall the window, so the worker
            // frees them.
            auto spent = std::make_shared<RefreshResult>(std::move(result));
            m_workspaceQueue.post([spent]() mutable { spent.reset(); }, [](std::exception_ptr) {});
            // Record folders are created on first use: watch the new ones too.
            watchWorkspace();
            finish();
            if (m_refreshAgain) {
                m_refreshAgain = false;
                m_refreshWaiters = std::move(m_nextRefreshWaiters);
                m_nextRefreshWaiters.clear();
                startRefresh();
            }
        });
}

// ---- Background checks -------------------------------------------------------------

namespace {

std::string deliveryName(const Product& product)
{
    return "product-delivery/" + product.Id + "/" + product.Version + "/" + product.Filename;
}

// Device, inode, size and modification time of a plain file (not followed
// through a link); nullopt for anything else.
std::optional<std::array<std::int64_t, 4>> identity(const fs::path& file)
{
    struct stat facts {};
    if (::lstat(file.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) {
        return std::nullopt;
    }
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
    const auto before = identity(file);
    if (!before) {
        return std::nullopt;
    }
    const Bytes bytes = store.read(name, limit);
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
    return now - modified > 2'000'000'000;
}

} // namespace

bool AppModel::prepared(const Product& product) const
{
    if (!m_local) {
        return false;
    }
    try {
        const std::string name = deliveryName(product);
        const fs::path file = m_local->path(name);
        const auto now = identity(file);
        if (!now) {
            return false;
        }
        auto known = m_packageDigests.find(file.string());
        const bool same = known != m_packageDigests.end()
            && std::array<std::int64_t, 4> { static_cast<std::int64_t>(known->second.device),
                   static_cast<std::int64_t>(known->second.inode), known->second.size, known->second.modified }
                == *now;
        if (!same || !known->second.settled) {
            // Reading and hashing a package (up to 16 MiB) is the worker's, never
            // a page rebuild's: until it is learned the product counts as not
            // prepared, and the rows are rebuilt when the worker has it. A digest
            // taken right after a write holds for the same file, and is taken
            // again once the file's time can tell a later change.
            const_cast<AppModel*>(this)->learnPackageLater(product, same ? known->second.modified : 0);
            if (!same) {
                return false;
            }
        }
        return known->second.size == product.Bytes && known->second.sha256 == product.Sha256;
    } catch (...) {
        return false;
    }
}

void AppModel::learnPackageLater(const Product& product, std::int64_t modified)
{
    const std::string file = m_local->path(deliveryName(product)).string();
    if (!m_packagesLearning.insert(file).second) {
        return;
    }
    std::int64_t wait = 0;
    if (modified != 0) {
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch())
                             .count();
        wait = std::clamp<std::int64_t>((modified + 2'100'000'000 - now) / 1'000'000, 0, 2100);
    }
    QTimer::singleShot(static_cast<int>(wait), this, [this, product] { learnPackageDigests({ product }); });
}

void AppModel::learnPackageDigests(const std::vector<Product>& all)
{
    if (!m_local) {
        return;
    }
    // Only what was delivered is worth a worker's read.
    std::vector<Product> products;
    for (const auto& product : all) {
        try {
            std::error_code error;
            if (fs::exists(m_local->path(deliveryName(product)), error)) {
                products.push_back(product);
            }
        } catch (...) {
        }
    }
    std::vector<std::string> files;
    for (const auto& product : all) {
        try {
            files.push_back(m_local->path(deliveryName(product)).string());
        } catch (...) {
        }
    }
    if (products.empty()) {
        for (const auto& file : files) {
            m_packagesLearning.erase(file);
        }
        return;
    }
    using Learned = std::vector<std::pair<std::string, PackageStamp>>;
    m_productQueue.post(
        [local = *m_local, products] {
            Learned learned;
            for (const auto& product : products) {
                try {
                    const std::string name = deliveryName(product);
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
            if (!learned.empty()) {
                emit itemsChanged();
            }
        });
}

void AppModel::backgroundCheck(std::function<void()> done)
{
    if (!done)
        done = [] {};
    if (m_environment.testMode() || m_busy) {
        done();
        return;
    }
    auto afterProducts = [this, done] {
        m_reportingQueue.post([enabled = m_metricsEnabled, options = m_environment.transport] {
            Reporting::sync(enabled, options);
        },
            [this, done](std::exception_ptr) { applicationCheck([done](std::exception_ptr) { done(); }, false); });
    };
    if (!m_products) {
        afterProducts();
        return;
    }
    m_productQueue.post(
        [products = m_products] {
            products->check();
            return std::make_pair(products->products(), products->status());
        },
        [this, afterProducts](std::exception_ptr error, std::pair<std::vector<Product>, std::string> result) {
            if (error) {
                setProductStatus(texts::kProductsOffline);
                afterProducts();
                return;
            }
            setItems(std::move(result.first));
            setProductStatus(QString::fromStdString(result.second));
            if (!m_automaticProducts) {
                afterProducts();
                return;
            }
            prepareNext(std::make_shared<std::vector<Product>>(m_items), afterProducts);
        });
}

void AppModel::prepareNext(std::shared_ptr<std::vector<Product>> pending, std::function<void()> next)
{
    if (pending->empty()) {
        next();
        return;
    }
    Product product = pending->front();
    pending->erase(pending->begin());
    using Learned = std::optional<std::pair<std::string, PackageStamp>>;
    // Whether the delivered package is intact is read and hashed here, on the
    // worker, never on the UI thread; what it learns spares prepared() the read.
    m_productQueue.post(
        [products = m_products, local = m_local, product] {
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
            if (!intact()) {
                products->prepare(product);
                intact();
            }
            return learned;
        },
        [this, pending, next](std::exception_ptr error, Learned learned) {
            if (learned) {
                m_packageDigests.insert_or_assign(learned->first, std::move(learned->second));
                emit itemsChanged();
            }
            if (error) {
                setProductStatus(texts::kProductsOffline);
                next();
                return;
            }
            prepareNext(pending, next);
        });
}

void AppModel::applicationCheck(Done done, bool manual)
{
    if (!m_updater) {
        done(nullptr);
        return;
    }
    m_updateQueue.post([updater = m_updater] { return updater->check(); },
        [this, done, manual](std::exception_ptr error, std::pair<MacRelease, Bytes> found) {
            if (error) {
                done(error);
                return;
            }
            const MacRelease& release = found.first;
            if (release.sequence > MacUpdates::sequence && newerMacVersion(release.version, macVersion())) {
                offerRelease(release, found.second);
                if (!m_automaticAppDownloads || updateReady()) {
                    setMessage(texts::kUpdateAvailable);
                    done(nullptr);
                    return;
                }
                m_updateQueue.post(
                    [updater = m_updater, release, manifest = found.second] {
                        return updater->prepare(release, manifest);
                    },
                    [this, done, release](std::exception_ptr error, fs::path package) {
                        if (error) {
                            done(m_appRelease == release ? error : nullptr);
                            return;
                        }
                        keepPackage(release, package);
                        setMessage(texts::kUpdateAvailable);
                        done(nullptr);
                    });
                return;
            }
            // Only a check the user asked for reports "up to date"; a background
            // check must not hide a start-up error or contradict an offered update.
            if (manual) {
                setMessage(m_appRelease ? texts::kUpdateAvailable
                                        : QStringLiteral("Corvantile ") + nativeVersion() + texts::kUpToDateSuffix);
            }
            done(nullptr);
        });
}

void AppModel::offerRelease(const MacRelease& release, Bytes manifest)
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

bool AppModel::keepPackage(const MacRelease& release, const fs::path& package)
{
    if (m_appRelease != release) {
        return false;
    }
    m_updatePackage = package;
    m_updatePackageRelease = release;
    emit updatePackageChanged();
    return true;
}

bool AppModel::updateReady() const
{
    return m_appRelease && m_updatePackage && m_updatePackageRelease == m_appRelease;
}

void AppModel::syncUsage()
{
    m_reportingQueue.post([enabled = m_metricsEnabled, options = m_environment.transport] {
        Reporting::sync(enabled, options);
    },
        [](std::exception_ptr) {});
}

QUrl AppModel::serviceLink(const QString& path) const
{
    return QUrl(QString::fromUtf8(build::kServiceURL) + path);
}

void AppModel::checkApplication()
{
    run([this](Done done) { applicationCheck(std::move(done), true); });
}

} // namespace corvantile
