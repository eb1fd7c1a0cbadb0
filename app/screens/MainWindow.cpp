/*
 * Builds the main window around ContentView, clamps its size to the screen and owns three timers
 * for periodic work: a session refresh every 5 seconds, a usage sync every 120 seconds and a
 * product background check every 600 seconds. The timers are created in the constructor but
 * started only on the first show, together with a start-up chain of restore, refresh and
 * background check that sets m_started at its end. Closing stops the timers and emits closed()
 * only when the close is accepted.
 */
#include "app/screens/MainWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include "app/model/AccountController.h"
#include "app/model/AppModel.h"
#include "app/model/ProductsController.h"
#include "app/model/WorkspaceSession.h"
#include "app/screens/ContentView.h"
#include "app/screens/Icons.h"

namespace corvantile {

namespace {

const QString kAbout = QStringLiteral("关于 Corvantile");
const QString kCreditsFirst = QStringLiteral("把 AI 用进真实业务。");
const QString kCreditsSecond = QStringLiteral("Qt 原生客户端：客户动态、人工审核、确认归档、产品更新。");

constexpr int kRefreshSeconds = 5;
constexpr int kReportingSeconds = 120;
constexpr int kCheckSeconds = 600;

} // namespace

// ---- MainWindow -----------------------------------------------------------------------

MainWindow::MainWindow(AppModel& model, QWidget* parent) : QMainWindow(parent), m_model(model)
{
    setObjectName(QStringLiteral("workbench"));
    setWindowTitle(QStringLiteral("Corvantile · ") + nativeVersion());
    setWindowIcon(icons::applicationIcon());
    setMinimumSize(860, 650);
    resize(1080, 780);
    // Runs after the default sizes are set so it can clamp 1080×780 and the 860×650 minimum.
    fitScreen();
    m_content = new ContentView(model, this);
    setCentralWidget(m_content);
    connect(m_content, &ContentView::aboutRequested, this, &MainWindow::showAbout);

    // The periodic work lives only as long as this window.
    m_refresh = new QTimer(this);
    m_refresh->setInterval(kRefreshSeconds * 1000);
    connect(m_refresh, &QTimer::timeout, this, [this] { m_model.session().refresh(); });
    m_reporting = new QTimer(this);
    m_reporting->setInterval(kReportingSeconds * 1000);
    connect(m_reporting, &QTimer::timeout, this, [this] { m_model.products().syncUsage(); });
    m_checks = new QTimer(this);
    m_checks->setInterval(kCheckSeconds * 1000);
    connect(m_checks, &QTimer::timeout, this, [this] { m_model.products().backgroundCheck(); });
}

void MainWindow::fitScreen()
{
    // The first size fits the screen's free area (a small laptop, a large
    // scale factor), leaving room for the window's frame.
    const QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!shown) {
        return;
    }
    // For example an available area of 1366×728 gives room 1350×680: the minimum stays 860×650 and
    // the size becomes 1080×680.
    const QSize room = shown->availableGeometry().size() - QSize(16, 48);
    setMinimumSize(minimumSize().boundedTo(room));
    resize(size().boundedTo(room));
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // Showing the window again later, after it was hidden, does not restart the timers or the
    // chain.
    if (m_startedUp) {
        return;
    }
    m_startedUp = true;
    startUp();
}

void MainWindow::startUp()
{
    m_refresh->start();
    // Test mode skips usage reporting only; refresh and checks still run.
    if (!m_model.environment().testMode()) {
        m_reporting->start();
    }
    m_checks->start();
    // Each step continues only while this window exists: closing it drops the rest.
    QPointer<MainWindow> self(this);
    // The steps are nested so the refresh starts only after restore answers, and the check only
    // after the refresh.
    m_model.account().restore([self] {
        if (!self)
            return;
        self->m_model.session().refresh([self] {
            if (!self)
                return;
            self->m_model.products().backgroundCheck([self] {
                if (self)
                    self->m_started = true;
            });
        });
    });
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    m_refresh->stop();
    m_reporting->stop();
    m_checks->stop();
    QMainWindow::closeEvent(event);
    // An event that was ignored keeps the window open, so closed() is not emitted, although the
    // timers have already stopped.
    if (event->isAccepted()) {
        emit closed();
    }
}

void MainWindow::showAbout()
{
    QMessageBox::about(this, kAbout,
        QStringLiteral("<h3>Corvantile</h3><p>%1</p><p>%2<br>%3</p>")
            .arg(nativeVersion().toHtmlEscaped(), kCreditsFirst, kCreditsSecond));
}

} // namespace corvantile
