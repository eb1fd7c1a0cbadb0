#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/model/SerialQueue.h"
#include "core/assistant/AssistantConnection.h"
#include "core/foundation/LocalStore.h"
#include "core/foundation/Records.h"
#include "core/online/AccountService.h"
#include "core/online/Transport.h"
#include "core/products/MacUpdates.h"
#include "core/products/ProductService.h"
#include "core/workspace/CustomerNote.h"
#include "core/workspace/CustomerWorkspace.h"

class QFileSystemWatcher;
class QTimer;

namespace corvantile {

class HistorySearch;
class UserQuestions;
class WorkbenchCache;

// Page identifiers (values of AppModel::page()).
inline const QString kPageWorkbench = QStringLiteral("工作台");
inline const QString kPageProducts = QStringLiteral("产品中心");
inline const QString kPageAccount = QStringLiteral("账号");

// The application's version as shown to the user, and its accent colour.
QString nativeVersion();
QColor brand();

// Where the model finds its folders and launch options. `current()` reads them
// from the running process; tests build their own.
struct AppEnvironment {
    QStringList arguments; // launch arguments, the program name first
    std::filesystem::path executable; // the running program (inside its bundle when installed)
    std::filesystem::path workingDirectory;
    // Empty: $XDG_DATA_HOME/Corvantile, by default ~/.local/share/Corvantile.
    std::filesystem::path dataFolder;
    std::filesystem::path home;
    // How the online services reach their server; only test builds set it.
    TransportOptions transport;
    // Where workBuddy() looks for the assistant; nullopt means the system's own
    // places: /proc; /Applications, ~/Applications, /opt; the applications
    // folders of $XDG_DATA_HOME and then of each $XDG_DATA_DIRS entry.
    std::optional<std::filesystem::path> processes;
    std::optional<std::vector<std::filesystem::path>> applicationFolders;
    std::optional<std::vector<std::filesystem::path>> desktopEntryFolders;

    static AppEnvironment current(const QStringList& arguments);
    // The data folder in force: `dataFolder`, or the user's default.
    std::filesystem::path resolvedDataFolder() const;
    // The value following `option` among the arguments; nullopt when the option
    // is missing or is the last argument.
    std::optional<QString> option(const QString& option) const;
    // Launched for the screen test: skip account restore, background checks
    // and usage reporting.
    bool testMode() const { return option(QStringLiteral("--native-smoke-test")).has_value(); }
};

// The single controller and observable state of the desktop program. Lives on
// the UI thread and is touched only there; blocking calls (account, secret
// store, network, workspace scans) run on worker queues and their results are
// applied back on the UI thread, so no property change ever races a screen.
class AppModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString connectionStatus READ connectionStatus NOTIFY connectionStatusChanged)
    Q_PROPERTY(bool metricsEnabled READ metricsEnabled WRITE setMetricsEnabled NOTIFY metricsEnabledChanged)
    Q_PROPERTY(bool automaticProducts READ automaticProducts WRITE setAutomaticProducts NOTIFY automaticProductsChanged)
    Q_PROPERTY(bool automaticAppDownloads READ automaticAppDownloads WRITE setAutomaticAppDownloads NOTIFY
            automaticAppDownloadsChanged)
    Q_PROPERTY(QString page READ page WRITE setPage NOTIFY pageChanged)
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY messageChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString workspacePath READ workspacePath NOTIFY workspacePathChanged)
    Q_PROPERTY(QString accountLabel READ accountLabel NOTIFY accountLabelChanged)
    Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY loggedInChanged)
    Q_PROPERTY(QString productStatus READ productStatus NOTIFY productStatusChanged)
    Q_PROPERTY(int attentionCount READ attentionCount NOTIFY attentionCountChanged)

public:
    // A piece of work for run(): it calls `done` exactly once, on the UI
    // thread, with the error it raised or with nothing.
    using Done = std::function<void(std::exception_ptr)>;
    using Operation = std::function<void(Done)>;

    // Fully started: never raises; a failing step leaves its message in the
    // status line and the later steps undone.
    AppModel(AppEnvironment environment, UserQuestions& questions, QObject* parent = nullptr);
    ~AppModel() override;

    // ---- Observed state ----------------------------------------------------
    const std::vector<Record>& tickets() const { return m_tickets; }
    // Customers whose long files the workbench offers to split into yearly volumes.
    const std::vector<Record>& volumeProposals() const { return m_volumeProposals; }
    const std::vector<Record>& reminders() const { return m_reminders; }
    const QString& connectionStatus() const { return m_connectionStatus; }
    const std::optional<MacRelease>& appRelease() const { return m_appRelease; }
    const Bytes& appManifest() const { return m_appManifest; }
    // The package downloaded and verified for the offered release; empty while
    // none is, and forgotten whenever the offered release changes.
    const std::optional<std::filesystem::path>& updatePackage() const { return m_updatePackage; }
    // "重启并更新" may be offered: the package belongs to the release on offer.
    bool updateReady() const;
    bool metricsEnabled() const { return m_metricsEnabled; }
    bool automaticProducts() const { return m_automaticProducts; }
    bool automaticAppDownloads() const { return m_automaticAppDownloads; }
    // The workbench search over the current workspace's history.
    HistorySearch& search() const { return *m_search; }
    // "允许助手搜索历史": the assistant's bridge offers `search_history`. Off
    // unless the user turned it on.
    bool assistantSearch() const { return m_assistantSearch; }
    void setAssistantSearch(bool value);
    // "新事项桌面通知": a desktop notification for each new record that needs the user.
    bool desktopNotifications() const { return m_desktopNotifications; }
    void setDesktopNotifications(bool value);
    const QString& page() const { return m_page; }
    const QString& message() const { return m_message; }
    bool busy() const { return m_busy; }
    const std::vector<Product>& items() const { return m_items; }
    const std::vector<CustomerNote>& notes() const { return m_notes; }
    const QString& workspacePath() const { return m_workspacePath; }
    const QString& accountLabel() const { return m_accountLabel; }
    bool loggedIn() const { return m_loggedIn; }
    const QString& productStatus() const { return m_productStatus; }

    void setMetricsEnabled(bool value);
    void setAutomaticProducts(bool value);
    void setAutomaticAppDownloads(bool value);
    void setPage(const QString& value);
    void setMessage(const QString& value);

    // ---- Plain state ---------------------------------------------------------
    const std::optional<std::filesystem::path>& payload() const { return m_payload; }
    const MacUpdates* updater() const { return m_updater.get(); }
    const ProductService* products() const { return m_products.get(); }
    const std::optional<CustomerWorkspace>& workspace() const { return m_workspace; }
    const std::optional<LocalStore>& local() const { return m_local; }
    const std::string& recoveredWorkspace() const { return m_recoveredWorkspace; }
    const AppEnvironment& environment() const { return m_environment; }
    UserQuestions& questions() const { return m_questions; }

    // Decision requests waiting for the user plus notes waiting for the user.
    int attentionCount() const;

    // ---- Operations ----------------------------------------------------------
    // Brings back the signed-in session (once, when the main window is shown).
    // `done` (optional) is called on the UI thread when it has finished.
    void restore(std::function<void()> done = {});

    // Runs a user operation under the busy flag; a press while busy is dropped.
    void run(Operation operation);

    // Writes the switches to native-preferences.json; a failed write
    // shows in the status line (an opt-out that silently did not persist would
    // come back on the next start).
    void savePreferences();

    // Reloads the workbench lists and the assistant's presence. The reads run
    // on a worker, one refresh at a time; a request during a refresh is folded
    // into one more after it. `done` (optional) runs once this request's
    // results are applied.
    void refreshBusiness(std::function<void()> done = {});

    // Products, usage report and application update, without being asked.
    // Never raises; gives way to a running user operation.
    void backgroundCheck(std::function<void()> done = {});
    // Looks for a newer application release (raises through `done`). Only a
    // manual check reports that the application is up to date.
    void applicationCheck(Done done, bool manual = true);
    // The help menu's "检查应用更新".
    void checkApplication();

    // Reports installation and usage as the user allows (the 120-second
    // timer); errors are ignored.
    void syncUsage();

    // A page of the maker's website: the service base URL with this path.
    QUrl serviceLink(const QString& path) const;

    // A product counts as prepared when its delivered file holds exactly its bytes.
    bool prepared(const Product& product) const;

    // True while any worker job of this model is queued or running.
    bool working() const;

    // The record folders watched for changes, sorted.
    QStringList watchedFolders() const;

    // ---- Workspace and assistant setup (SetupFlows.cpp) -----------------------
    // Synchronous, on the UI thread, without the busy flag; panels and alerts go
    // through questions(). The flows that "never raise" put their errors into
    // the status line.

    // Panel for a parent folder, then a new workspace from the template in it.
    void createWorkspace();
    // Panel for an existing workspace; remembered in workspace.json.
    void chooseWorkspace();
    // Makes `root` current, keeping the previous workspace.json under
    // workspace-history/, and refreshes. Raises.
    void setWorkspace(const std::filesystem::path& root);
    // Installs the compatibility skill; asks before backing up a changed one.
    // Raises (also "已取消技能安装，原技能保留" when the user declines).
    void installCompatibility();
    // Skill, then the assistant's connection to the current workspace; asks
    // before replacing a foreign entry. Raises.
    AssistantConnection configureAssistant();
    // configureAssistant(), then opens the assistant. Never raises.
    void connectAssistant();
    // The installed assistant without asking: a running program, an
    // application folder entry, a desktop entry, or the location the user
    // chose earlier when it still holds a program; nullopt when none.
    std::optional<std::filesystem::path> findWorkBuddy() const;
    // findWorkBuddy(), else one alert "未找到 WorkBuddy": "手动选择…" (a chosen
    // location is checked, then remembered in native-preferences.json),
    // "复制连接配置" (copyConnection()) or "取消". Once the user declined, the
    // program does not ask again until it is restarted.
    std::optional<std::filesystem::path> workBuddy();
    // What openAssistant() did.
    enum class AssistantOpening { Opened, NotOpened, ConnectionCopied };
    // workBuddy(), then openApplication().
    AssistantOpening openAssistant();
    // Starts what workBuddy() found directly (no shell), detached; false when
    // nothing could be started.
    bool openApplication(const std::filesystem::path& application);

    // ---- Workbench (Workbench.cpp) ---------------------------------------------
    // Stores an update as a new note and returns its identifier; the lists
    // reload through the worker refresh. Raises only when nothing was stored.
    QString save(const QString& text);
    // Stores an update and hands it to the assistant; a failed hand-off is
    // reported after "动态已保存。" and not raised. Raises store errors.
    void sendNote(const QString& text);
    // Puts the assistant's instruction for one note (or, with an empty note
    // identifier, one decision request) on the clipboard and opens the
    // assistant. Raises.
    void handoff(const QString& noteID, const QString& ticketID);
    // Ticks a reminder off; a refusal goes to the status line.
    void completeReminder(const QString& id);
    // Moves settled records into the workspace's yearly archive on the workspace
    // worker (it reads every record); the summary "已整理 N 条记录到 2025 年归档"
    // goes to the status line and the lists reload. `automatic` acts only on a
    // crowded workspace, stays quiet when nothing moved, and runs at most every
    // ten minutes; a busy queue only means the next refresh tries again.
    void tidyWorkspace(bool automatic = false);
    // "复制连接配置": configureAssistant(), then the very server entry it wrote,
    // as an `mcpServers` object, on the clipboard for any MCP assistant. Never raises.
    void copyConnection();

    // ---- Products page and application update --------------------------------
    // "检查产品更新": fetches and verifies the catalogue.
    void checkProducts();
    // "准备并使用" / "再次准备": delivers the verified package, copies the import
    // instructions and opens the assistant.
    void prepare(const Product& product);
    // "下载应用更新" / "重启并更新": downloads the offered release, or hands the
    // installation to a copy of the bridge and quits.
    void installApplication();

    // ---- Account page ----------------------------------------------------------
    // "获取验证码": `requested` receives the seconds to wait before asking again.
    void requestCode(const QString& email, bool accepted, std::function<void(int)> requested);
    // "验证并登录": `signedIn` runs after a successful sign-in.
    void login(const QString& code, std::function<void()> signedIn = {});
    // "退出登录": the displayed account follows the service whether it succeeds or not.
    void logout();
    // "打开官网账户": opens the website signed in.
    void openWebsite();
    // The signed-in session could not be confirmed with the service.
    bool accountOffline() const;

signals:
    void ticketsChanged();
    void volumeProposalsChanged();
    void remindersChanged();
    void connectionStatusChanged();
    void appReleaseChanged();
    void appManifestChanged();
    void updatePackageChanged();
    void metricsEnabledChanged();
    void automaticProductsChanged();
    void automaticAppDownloadsChanged();
    void desktopNotificationsChanged();
    void assistantSearchChanged();
    void pageChanged();
    void messageChanged();
    void busyChanged();
    void itemsChanged();
    void notesChanged();
    void workspacePathChanged();
    void accountLabelChanged();
    void loggedInChanged();
    void productStatusChanged();
    void attentionCountChanged();

private:
    void construct();
    // Whether an installer still works on an update plan (start-up recovery).
    bool installerAtWork(const std::filesystem::path& plan) const;
    // chooseWorkspace() once the folder is settled on: remembers and shows it.
    void useChosenWorkspace(CustomerWorkspace chosen);
    void setBusy(bool value);
    void setItems(std::vector<Product> value);
    void setProductStatus(const QString& value);
    // Each returns what is no longer needed: the replaced list, or `value`
    // when it equals the current one.
    std::vector<CustomerNote> setNotes(std::vector<CustomerNote> value);
    std::vector<Record> setTickets(std::vector<Record> value);
    std::vector<Record> setReminders(std::vector<Record> value);
    std::vector<Record> setVolumeProposals(std::vector<Record> value);
    void setConnectionStatus(const QString& value);
    void setAccount(const std::optional<AccountSession>& session);
    void setWorkspaceState(std::optional<CustomerWorkspace> workspace);
    void startRefresh();
    void prepareNext(std::shared_ptr<std::vector<Product>> pending, std::function<void()> next);
    // Offers `release`; a different release than the one on offer forgets the
    // package downloaded for that one.
    void offerRelease(const MacRelease& release, Bytes manifest);
    // Keeps `package` as verified for `release`, unless another release is on
    // offer by now (a download in flight for a replaced release is dropped).
    bool keepPackage(const MacRelease& release, const std::filesystem::path& package);

    AppEnvironment m_environment;
    UserQuestions& m_questions;

    std::vector<Record> m_tickets;
    std::vector<Record> m_reminders;
    QString m_connectionStatus;
    std::optional<MacRelease> m_appRelease;
    Bytes m_appManifest;
    std::optional<std::filesystem::path> m_updatePackage;
    std::optional<MacRelease> m_updatePackageRelease; // the release m_updatePackage was verified for
    bool m_metricsEnabled = true;
    std::shared_ptr<MacUpdates> m_updater;
    bool m_automaticProducts = true;
    bool m_automaticAppDownloads = true;
    bool m_desktopNotifications = true;
    bool m_assistantSearch = false;
    HistorySearch* m_search = nullptr;
    std::string m_recoveredWorkspace;
    QString m_page;
    QString m_message;
    bool m_busy = false;
    std::uint64_t m_messageSerial = 0; // counts setMessage calls, for run()
    // The message the last failed refresh showed; a refresh that succeeds takes
    // it away again while it is still the one on screen.
    QString m_refreshError;
    std::optional<std::filesystem::path> m_payload;
    std::vector<Product> m_items;
    std::vector<CustomerNote> m_notes;
    std::vector<Record> m_volumeProposals;
    QString m_workspacePath;
    QString m_accountLabel;
    bool m_loggedIn = false;
    QString m_productStatus;
    std::shared_ptr<AccountService> m_account;
    std::shared_ptr<ProductService> m_products;
    std::optional<CustomerWorkspace> m_workspace;
    std::optional<LocalStore> m_local;

    // One serial worker per service that is not safe for concurrent callers.
    SerialQueue m_accountQueue;
    SerialQueue m_productQueue;
    SerialQueue m_updateQueue;
    SerialQueue m_reportingQueue;
    SerialQueue m_workspaceQueue;

    // The refresh worker's decoded files, touched only on the workspace queue.
    std::shared_ptr<std::unique_ptr<WorkbenchCache>> m_refreshCache;
    bool m_refreshing = false;
    bool m_refreshAgain = false;
    bool m_tidying = false;
    std::optional<std::chrono::steady_clock::time_point> m_lastTidy;
    std::vector<std::function<void()>> m_refreshWaiters;
    std::vector<std::function<void()>> m_nextRefreshWaiters;

    // Refreshes as soon as the store's record folders change, so what the
    // assistant writes appears at once (SetupFlows.cpp).
    void watchWorkspace();
    QFileSystemWatcher* m_watcher = nullptr;
    QTimer* m_watchSettle = nullptr;
    static constexpr int kWatchSettle = 150; // ms of quiet before a watched change refreshes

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
    mutable std::map<std::string, PackageStamp> m_packageDigests;
    // Hashes the delivered packages of `products` on the product worker and
    // keeps their digests for prepared().
    void learnPackageDigests(const std::vector<Product>& products);
    // prepared() met a package it cannot vouch for: learned on the worker, at
    // once, or once a just-written file has settled (`modified`, ns; 0: at once).
    void learnPackageLater(const Product& product, std::int64_t modified);
    std::set<std::string> m_packagesLearning; // files a worker is asked about

    // The assistant's location as the user chose it (native-preferences.json),
    // and whether the user declined to name one while this program runs.
    std::optional<std::filesystem::path> m_workBuddyChoice;
    bool m_workBuddyDeclined = false;
    bool m_connectionCopiedInstead = false; // the last alert's answer was "复制连接配置"

    // Account page: the service's offline flag as last read on the UI thread.
    bool m_accountOffline = false;
};

} // namespace corvantile
