// Starts the desktop program's frame exactly as the program does (model, shell,
// window) on a workspace, and prints the time from process start to the main
// window's first painted frame and the resident memory a second later.
//   app_first_frame <workspace>
#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "app/model/AppModel.h"
#include "app/screens/ContentView.h"
#include "app/screens/NativeApp.h"
#include "app/screens/WidgetQuestions.h"

namespace {

// Seconds since boot at which this process started (kernel clock ticks).
double processStart()
{
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) {
        fields >> field;
    }
    return std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double sinceBoot()
{
    timespec now {};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

class FirstPaint : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !painted) {
            painted = true;
            const double elapsed = sinceBoot() - processStart();
            std::printf("first frame: %.0f ms after process start\n", elapsed * 1000);
            QTimer::singleShot(1000, [] {
                std::printf("resident after start: %.1f MiB\n", static_cast<double>(residentKiB()) / 1024);
                QCoreApplication::quit();
            });
        }
        return QObject::eventFilter(watched, event);
    }
    bool painted = false;
};

} // namespace

int main(int argc, char** argv)
{
    using namespace corvantile;
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: app_first_frame <workspace>\n");
        return 2;
    }
    AppEnvironment environment = AppEnvironment::current(
        { QStringLiteral("Corvantile"), QStringLiteral("--native-smoke-workspace"), QString::fromLocal8Bit(argv[1]) });
    WidgetQuestions questions;
    AppModel model(std::move(environment), questions);
    NativeApp shell(model, questions, false);
    FirstPaint first;
    application.installEventFilter(&first);
    shell.start();
    const int status = QApplication::exec();
    std::fflush(nullptr);
    _exit(status); // the start-up task's network calls are not waited for
}
