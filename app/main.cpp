#include <QApplication>
#include <QSystemTrayIcon>

#include <cstdio>
#include <unistd.h>

#include "app/model/AppModel.h"
#include "app/screens/Icons.h"
#include "app/screens/NativeApp.h"
#include "app/screens/SingleInstance.h"
#include "app/screens/WidgetQuestions.h"

int main(int argc, char** argv)
{
    using namespace corvantile;
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvantile"));
    QApplication::setDesktopFileName(QStringLiteral("ai.corvantile.desktop"));
    QApplication::setWindowIcon(icons::applicationIcon());

    AppEnvironment environment = AppEnvironment::current(QApplication::arguments());
    SingleInstance instance(SingleInstance::socketFor(environment.resolvedDataFolder()));
    if (instance.raiseRunning()) {
        return 0;
    }

    WidgetQuestions questions;
    AppModel model(std::move(environment), questions);
    NativeApp shell(model, questions, QSystemTrayIcon::isSystemTrayAvailable());
    instance.listen([&shell] { shell.openWindow(); });
    shell.start();
    const int status = QApplication::exec();
    if (model.working()) {
        // Quitting never waits for a network or keyring call still under way.
        std::fflush(nullptr);
        _exit(status);
    }
    return status;
}
