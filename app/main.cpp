#include <QApplication>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "app/model/AppModel.h"
#include "app/model/ApplicationUpdate.h"
#include "app/screens/Icons.h"
#include "app/screens/NativeApp.h"
#include "app/screens/SingleInstance.h"
#include "app/screens/WidgetQuestions.h"
#include "core/products/MacUpdates.h"

namespace {

#ifdef CORVANTILE_FAULT_POINTS
// Test builds only. The program that ships trusts the system's authorities and
// reaches nothing but the built-in service address: a program that took its
// server or its trust from the environment could be pointed at anyone.
void reachTestService(corvantile::AppEnvironment& environment)
{
    if (const char* authority = std::getenv("CORVANTILE_TEST_CA_BUNDLE")) {
        environment.transport.caBundle = authority;
    }
    if (const char* mapping = std::getenv("CORVANTILE_TEST_CONNECT_TO")) {
        environment.transport.connectTo = mapping;
    }
}

// Test builds only: presses "重启并更新" once the offered release has been
// downloaded and verified, so a test can drive the hand-off of a real process.
void installWhenDownloaded(corvantile::AppModel& model, QTimer& poll)
{
    QObject::connect(&poll, &QTimer::timeout, &model, [&model, &poll] {
        if (model.update().updatePackage() && !model.busy()) {
            poll.stop();
            model.update().installApplication();
        }
    });
    poll.start(200);
}

// Test builds only: a program of this version starts but never shows a window,
// as a broken new release would, so it never confirms an update.
bool windowless()
{
    const char* version = std::getenv("CORVANTILE_TEST_WINDOWLESS_VERSION");
    return version && corvantile::macVersion() == version;
}
#endif

} // namespace

int main(int argc, char** argv)
{
    using namespace corvantile;
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvantile"));
    QApplication::setDesktopFileName(QStringLiteral("ai.corvantile.desktop"));
    QApplication::setWindowIcon(icons::applicationIcon());
    // Every text is Chinese, Qt's own included.
    NativeApp::loadQtTranslations();

    AppEnvironment environment = AppEnvironment::current(QApplication::arguments());
#ifdef CORVANTILE_FAULT_POINTS
    reachTestService(environment);
#endif
    SingleInstance instance(SingleInstance::socketFor(environment.resolvedDataFolder()));
    if (instance.raiseRunning()) {
        return 0;
    }

    WidgetQuestions questions;
    AppModel model(std::move(environment), questions);
    NativeApp shell(model, questions, QSystemTrayIcon::isSystemTrayAvailable());
    instance.listen([&shell] { shell.openWindow(); });
#ifdef CORVANTILE_FAULT_POINTS
    QTimer installPoll;
    if (QApplication::arguments().contains(QStringLiteral("--test-install-when-downloaded"))) {
        installWhenDownloaded(model, installPoll);
    }
    if (!windowless()) {
        shell.start();
    }
#else
    shell.start();
#endif
    const int status = QApplication::exec();
    if (model.working()) {
        // Quitting never waits for a network or keyring call still under way.
        std::fflush(nullptr);
        _exit(status);
    }
    return status;
}
