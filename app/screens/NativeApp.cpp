/*
 * Holds the program's top-level pieces: the desktop notifier, an optional tray menu, the main
 * window and one detail sheet. start() opens the window and schedules the actions asked for on the
 * command line. openWindow() creates the window when there is none and otherwise brings the
 * existing one forward; openRecord() opens a sheet on top of it. Quitting always goes through
 * m_questions.quit(), from the tray's quit action or when the window closes without a tray.
 */
#include "app/screens/NativeApp.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

#include "app/model/AppModel.h"
#include "app/model/ApplicationUpdate.h"
#include "app/model/Preferences.h"
#include "app/model/WorkspaceSession.h"
#include "app/model/UserQuestions.h"
#include "app/screens/MainWindow.h"
#include "app/screens/DesktopNotifier.h"
#include "app/screens/ScreenTest.h"
#include "app/screens/TrayMenu.h"
#include "app/screens/WorkDetailSheet.h"

namespace corvantile {

// Stays null until the first openWindow() call sets it.
AppModel* NativeApp::model = nullptr;

namespace {
constexpr int kConfirmDelay = 3000;
constexpr int kScreenTestDelay = 4000;
} // namespace

bool NativeApp::loadQtTranslations()
{
    // Parented to the application object; deleted right away if loading fails.
    auto* translator = new QTranslator(qApp);
    // "qt" is the catalogue that pulls in qtbase and the other modules.
    if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qt"), QStringLiteral("_"),
            QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}

NativeApp::NativeApp(AppModel& model, UserQuestions& questions, bool tray, QObject* parent)
    : NativeApp(model, questions, tray, QDBusConnection::sessionBus(), parent)
{
}

NativeApp::NativeApp(AppModel& model, UserQuestions& questions, bool tray, const QDBusConnection& bus, QObject* parent)
    : QObject(parent), m_model(model), m_questions(questions)
{
    // The user is elsewhere when no window of the program is active.
    m_notifier = new DesktopNotifier(
        model.session(), model.preferences(), [this](const QString& kind, const QString& id) { openRecord(kind, id); },
        [] { return QApplication::activeWindow() != nullptr; }, bus, this);
    // Quitting is decided here, not by Qt's last-window rule.
    qApp->setQuitOnLastWindowClosed(false);
    if (tray) {
        m_tray = new TrayMenu(model, this);
        connect(m_tray, &TrayMenu::openRequested, this, &NativeApp::openWindow);
        connect(m_tray, &TrayMenu::quitRequested, this, [this] { m_questions.quit(); });
    }
}

NativeApp::~NativeApp()
{
    delete m_window;
}

void NativeApp::start()
{
    openWindow();
    const AppEnvironment& environment = m_model.environment();
    if (auto plan = environment.option(QStringLiteral("--confirm-update"))) {
        // Delayed 3 seconds so the window has had time to appear before the check below.
        QTimer::singleShot(kConfirmDelay, this, [this, path = *plan] {
            // Confirmed only once a main window exists; otherwise the bridge rolls back.
            if (m_window && m_window->isVisible()) {
                m_model.update().confirmInstallation(path);
            }
        });
    }
    if (auto report = environment.option(QStringLiteral("--native-smoke-test"))) {
        // The screen test starts 4 seconds after start-up, once the window is in place.
        QTimer::singleShot(kScreenTestDelay, this, [this, path = *report] { runScreenTest(*this, path); });
    }
}

void NativeApp::openWindow()
{
    // Created only when none exists; later calls bring the existing window forward.
    if (!m_window) {
        m_window = new MainWindow(m_model);
        m_window->setAttribute(Qt::WA_DeleteOnClose);
        connect(m_window, &MainWindow::closed, this, &NativeApp::windowClosed);
    }
    model = &m_model;
    m_window->show();
    // Clearing only the minimised bit restores a minimised window while keeping maximised or
    // full-screen states.
    m_window->setWindowState((m_window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    m_window->raise();
    m_window->activateWindow();
}

WorkDetailSheet* NativeApp::sheet() const
{
    return m_sheet;
}

void NativeApp::openRecord(const QString& kind, const QString& id)
{
    openWindow();
    // Only one sheet is kept open; the previous one is closed first.
    if (m_sheet) {
        m_sheet->close();
    }
    // The workbench page is selected before the sheet opens over it.
    m_model.setPage(kPageWorkbench);
    // Parented to the window, so the sheet is destroyed along with it.
    auto* sheet = new WorkDetailSheet(m_model.session(), kind, id, m_window);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_sheet = sheet;
    sheet->open();
    sheet->raise();
    sheet->activateWindow();
}

void NativeApp::windowClosed()
{
    // With a tray the program keeps running after the window closes, and the tray can reopen it.
    if (!m_tray) {
        m_questions.quit();
    }
}

} // namespace corvantile
