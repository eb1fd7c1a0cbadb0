#include "core/products/Program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/foundation/NativeError.h"
#include "core/foundation/SystemError.h"
#include "core/foundation/UniqueFd.h"
#include "core/products/ProductsMessages.h"

namespace corvantile {

namespace {

// The kernel's own form of a signal action (rt_sigaction), for the signals the
// C library will not change. Async-signal-safe: used between fork and exec.
void resetWithKernel(int number)
{
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } action { SIG_DFL, 0, nullptr, 0 };
    ::syscall(SYS_rt_sigaction, number, &action, nullptr, sizeof action.mask);
}

std::vector<char*> argumentVector(
    const std::filesystem::path& path, const std::vector<std::string>& arguments, std::vector<std::string>& storage)
{
    storage.clear();
    storage.push_back(path.string());
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& item : storage) {
        argv.push_back(item.data());
    }
    argv.push_back(nullptr);
    return argv;
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throwErrno("waitpid");
        }
    }
    return status;
}

enum class Start { child, detached };

// Starts the program and returns its process id (0 when detached). Only
// async-signal-safe calls run between fork and exec. The exec's failure comes
// back through a close-on-exec pipe, so a program that cannot start raises here;
// a successful exec closes the pipe without a word.
//
// fork rather than posix_spawn: glibc's posix_spawn leaves its own internal
// signals ignored in the program it starts.
pid_t start(const std::filesystem::path& path, const std::vector<std::string>& arguments, Start how)
{
    std::vector<std::string> storage;
    std::vector<char*> argv = argumentVector(path, arguments, storage);
    const UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null.valid()) {
        throwErrno("/dev/null");
    }
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throwErrno("pipe");
    }
    const UniqueFd report(pipeEnds[0]);
    UniqueFd reportWrite(pipeEnds[1]);
    sigset_t none;
    sigemptyset(&none);
    struct sigaction defaultAction { };
    defaultAction.sa_handler = SIG_DFL;

    const pid_t child = ::fork();
    if (child < 0) {
        throwErrno("fork");
    }
    if (child == 0) {
        if (how == Start::detached) {
            // A new session, and a grandchild adopted by init once this
            // intermediate child exits: never this process's zombie.
            ::setsid();
            const pid_t grandchild = ::fork();
            if (grandchild != 0) {
                ::_exit(grandchild < 0 ? 1 : 0);
            }
            ::dup2(null.get(), STDIN_FILENO);
        }
        // This process may ignore or block signals for its own reasons (the
        // bridge ignores SIGPIPE); the program begins like any other.
        for (int number = 1; number < NSIG; ++number) {
            if (::sigaction(number, &defaultAction, nullptr) != 0 && errno == EINVAL) {
                // The C library keeps two real-time signals for itself and
                // refuses to touch them, yet an inherited "ignore" of them would
                // pass on through exec: ask the kernel directly.
                resetWithKernel(number);
            }
        }
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(null.get(), STDOUT_FILENO);
        ::dup2(null.get(), STDERR_FILENO);
        ::execv(argv[0], argv.data());
        const int error = errno;
        [[maybe_unused]] const ssize_t written = ::write(reportWrite.get(), &error, sizeof error);
        ::_exit(127);
    }
    reportWrite.reset();
    if (how == Start::detached) {
        const int status = waitFor(child);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throwErrno(EAGAIN, "fork");
        }
    }
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        if (how == Start::child) {
            waitFor(child);
        }
        throwErrno(error, path.string());
    }
    return how == Start::child ? child : 0;
}

} // namespace

pid_t launchProgram(const std::filesystem::path& path, const std::vector<std::string>& arguments)
{
    return start(path, arguments, Start::child);
}

void runProgram(const std::filesystem::path& path, const std::vector<std::string>& arguments)
{
    const int status = waitFor(launchProgram(path, arguments));
    require(WIFEXITED(status) && WEXITSTATUS(status) == 0, messages::kSystemOperation);
}

void startDetached(const std::filesystem::path& path, const std::vector<std::string>& arguments)
{
    start(path, arguments, Start::detached);
}

bool processExists(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

bool childExited(pid_t pid)
{
    int status = 0;
    const pid_t result = ::waitpid(pid, &status, WNOHANG);
    return result == pid || (result < 0 && errno == ECHILD);
}

void terminateChild(pid_t pid)
{
    if (childExited(pid)) {
        return;
    }
    ::kill(pid, SIGTERM);
    for (int round = 0; round < 50; ++round) {
        if (childExited(pid)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
}

} // namespace corvantile
