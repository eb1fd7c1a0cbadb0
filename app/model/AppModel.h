#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/model/AppEnvironment.h"

class QColor;

namespace corvantile {

class AccountController;
class ApplicationUpdate;
class AssistantSetup;
class CustomersController;
class LocalStore;
class Preferences;
class ProductsController;
class UserQuestions;
class WorkspaceSession;

// Page identifiers (values of AppModel::page()).
inline const QString kPageWorkbench = QStringLiteral("工作台");
inline const QString kPageCustomers = QStringLiteral("客户");
inline const QString kPageProducts = QStringLiteral("产品中心");
inline const QString kPageAccount = QStringLiteral("账号");

// The application's version as shown to the user, and its accent colour.
QString nativeVersion();
QColor brand();

// The root of the desktop program's model: what every page shares (the page
// shown, the status line, the busy flag and run(), the user questions, the
// data folder) and the controllers, one per topic, that it owns:
//
//   preferences()  the switches in native-preferences.json
//   account()      sign-in and the account page
//   products()     catalogue, product packages, usage report, the background check
//   update()       the application's own update
//   assistant()    compatibility skill, the assistant's connection, finding and opening it
//   session()      the current workspace: its lists, refresh, watching, notes,
//                  reminders, settling, history and search
//   customers()    the customer page: every customer's summary and story, export
//
// A screen is handed the controller it shows; the frame (main window, tray)
// holds this root.
//
// Threads: everything here and in the controllers lives on the UI thread and
// is touched only there. The UI thread may write to a store and read one
// record; what grows with the workspace or blocks (scans of a folder, the
// network, the secret store, hashing a package) runs on a controller's worker
// queue and its result is applied back on the UI thread, so no property
// change ever races a screen. WorkspaceSession::refresh() is the example.
class AppModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString page READ page WRITE setPage NOTIFY pageChanged)
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY messageChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
    // A piece of work for run(): it calls `done` exactly once, on the UI
    // thread, with the error it raised or with nothing.
    using Done = std::function<void(std::exception_ptr)>;
    using Operation = std::function<void(Done)>;

    // Fully started: never raises; a failing step leaves its message in the
    // status line and the later steps undone.
    AppModel(AppEnvironment environment, UserQuestions& questions, QObject* parent = nullptr);
    ~AppModel() override;

    Preferences& preferences() const { return *m_preferences; }
    AccountController& account() const { return *m_account; }
    ProductsController& products() const { return *m_products; }
    ApplicationUpdate& update() const { return *m_update; }
    AssistantSetup& assistant() const { return *m_assistant; }
    WorkspaceSession& session() const { return *m_session; }
    CustomersController& customers() const { return *m_customers; }

    const QString& page() const { return m_page; }
    const QString& message() const { return m_message; }
    bool busy() const { return m_busy; }
    void setPage(const QString& value);
    void setMessage(const QString& value);

    const AppEnvironment& environment() const { return m_environment; }
    UserQuestions& questions() const { return m_questions; }
    // The program's own folder (native-preferences.json, workspace.json, the
    // services' files); null when it could not be opened.
    const LocalStore* local() const { return m_local.get(); }
    // The shipped resources: the bundle's Payload, else Resources in the working directory.
    const std::optional<std::filesystem::path>& payload() const { return m_payload; }

    // Runs a user operation under the busy flag; a press while busy is dropped.
    void run(Operation operation);

    // A page of the maker's website: the service base URL with this path.
    QUrl serviceLink(const QString& path) const;

    // True while any controller's worker job is queued or running.
    bool working() const;

signals:
    void pageChanged();
    void messageChanged();
    void busyChanged();

private:
    void construct();
    void setBusy(bool value);

    AppEnvironment m_environment;
    UserQuestions& m_questions;
    std::unique_ptr<LocalStore> m_local;
    std::optional<std::filesystem::path> m_payload;
    QString m_page;
    QString m_message;
    bool m_busy = false;
    std::uint64_t m_messageSerial = 0; // counts setMessage calls, for run()

    // Owned as QObject children; created before anything can fail.
    Preferences* m_preferences = nullptr;
    AccountController* m_account = nullptr;
    AssistantSetup* m_assistant = nullptr;
    ProductsController* m_products = nullptr;
    ApplicationUpdate* m_update = nullptr;
    WorkspaceSession* m_session = nullptr;
    CustomersController* m_customers = nullptr;
};

} // namespace corvantile
