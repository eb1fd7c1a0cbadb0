// A stand-in for the desktop program inside a test bundle: it notes every start
// in $CORVANTILE_TEST_APP_LOG and, when built to confirm, confirms an update
// plan given with --confirm-update the way the real program does at launch.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/products/AppBundle.h"
#include "core/products/MacUpdates.h"

int main(int argc, char** argv)
{
    if (const char* log = std::getenv("CORVANTILE_TEST_APP_LOG")) {
        std::ofstream out(log, std::ios::app);
        out << TEST_APP_VERSION;
        for (int i = 1; i < argc; ++i) {
            out << ' ' << argv[i];
        }
        out << '\n';
    }
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--confirm-update") {
            if (!TEST_APP_CONFIRMS) {
                // Started, but never gets as far as a window: the installer must give up on it.
                // Ends with the installer if that is killed first, so no test leaves it behind.
                const pid_t installer = ::getppid();
                for (int round = 0; round < 2400 && ::getppid() == installer; ++round) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                return 0;
            }
            return corvantile::confirmUpdate(argv[i + 1], TEST_APP_VERSION, corvantile::bundle::current()) ? 0 : 3;
        }
    }
    return 0;
}
