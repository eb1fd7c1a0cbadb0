#include "app/model/AppModel.h"

#include <QColor>
#include <QTimer>

#include <chrono>

#include "app/model/AccountController.h"
#include "app/model/ApplicationUpdate.h"
#include "app/model/AssistantSetup.h"
#include "app/model/CustomersController.h"
#include "app/model/ModelTexts.h"
#include "app/model/Preferences.h"
#include "app/model/ProductsController.h"
#include "app/model/SerialQueue.h"
#include "app/model/WorkspaceSession.h"
#include "core/foundation/Build.h"
#include "core/foundation/LocalStore.h"
#include "core/products/AppBundle.h"
#include "core/products/MacUpdates.h"

namespace corvantile {

namespace {
// How long a status message stays when nothing repeats it.
constexpr std::chrono::seconds kMessageLife { 20 };
} // namespace

namespace fs = std::filesystem;

QString nativeVersion()
{
    return QString::fromStdString(macVersion());
}

QColor brand()
{
    return QColor::fromRgbF(0.075f, 0.45f, 0.4f, 1.0f);
}

AppModel::AppModel(AppEnvironment environment, UserQuestions& questions, QObject* parent)
    : QObject(parent)
    , m_environment(std::move(environment))
    , m_questions(questions)
    , m_page(kPageWorkbench)
{
    m_preferences = new Preferences(*this);
    m_account = new AccountController(*this);
    m_assistant = new AssistantSetup(*this);
    m_products = new ProductsController(*this);
    m_update = new ApplicationUpdate(*this);
    m_session = new WorkspaceSession(*this);
    m_customers = new CustomersController(*this, *m_session);
    try {
        construct();
    } catch (...) {
        m_message = errorText(std::current_exception());
    }
    m_session->startWatching();
}

AppModel::~AppModel() = default;

void AppModel::construct()
{
    m_local = std::make_unique<LocalStore>(m_environment.resolvedDataFolder());
    m_preferences->load();

    // Inside an installed bundle the resources sit beside the program; started
    // from elsewhere, the working directory's Resources folder stands in.
    const fs::path bundled = bundle::containing(m_environment.executable) / bundle::kResources / "Payload";
    std::error_code missing;
    m_payload = fs::is_directory(bundled, missing) ? bundled : m_environment.workingDirectory / "Resources";

    m_update->start();
    m_products->start();
    m_session->start();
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
    // A message is news: it goes after a while unless something says it
    // again (a refresh repeats its error while the cause lasts), and never
    // while the work it announces is still running.
    if (!value.isEmpty()) {
        QTimer::singleShot(kMessageLife, this, [this, serial = m_messageSerial] {
            if (m_messageSerial == serial && !m_busy)
                setMessage(QString());
        });
    }
}

void AppModel::setBusy(bool value)
{
    if (m_busy != value) {
        m_busy = value;
        emit busyChanged();
    }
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

QUrl AppModel::serviceLink(const QString& path) const
{
    return QUrl(QString::fromUtf8(build::kServiceURL) + path);
}

bool AppModel::working() const
{
    return m_account->working() || m_products->working() || m_update->working() || m_session->working()
        || m_customers->working();
}

} // namespace corvantile
