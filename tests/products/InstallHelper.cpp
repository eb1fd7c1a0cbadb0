// Runs the update installer as the bridge's update mode does, with the short
// test waits, and can end itself with SIGKILL at the N-th step boundary so a
// test can look at what a bridge killed at that moment leaves behind.
//
//   products_install_helper <plan> <kill-at>   (kill-at 0: never; prints "steps N")

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "core/foundation/FaultPoint.h"
#include "core/products/MacUpdates.h"

namespace {

long g_killAt = 0;
long g_steps = 0;

void atStep(std::string_view)
{
    if (++g_steps == g_killAt) {
        ::raise(SIGKILL);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: products_install_helper <plan> <kill-at>\n";
        return 2;
    }
    g_killAt = std::atol(argv[2]);
    corvantile::setFaultHook(atStep);
    int status = 0;
    try {
        corvantile::MacUpdates::install(argv[1], { std::chrono::milliseconds(20), 5, 25 });
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        status = 1;
    }
    std::cout << "steps " << g_steps << "\n";
    return status;
}
