#include "core/products/Program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/foundation/NativeError.h"
#include "core/foundation/SystemError.h"
#include "core/products/ProductsMessages.h"

extern char** environ;

namespace corvantile {

namespace {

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

} // namespace

pid_t launchProgram(const std::filesystem::path& path, const std::vector<std::string>& arguments)
{
    std::vector<std::string> storage;
    std::vector<char*> argv = argumentVector(path, arguments, storage);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throwErrno(error, path.string());
    }
    return pid;
}

void runProgram(const std::filesystem::path& path, const std::vector<std::string>& arguments)
{
    const int status = waitFor(launchProgram(path, arguments));
    require(WIFEXITED(status) && WEXITSTATUS(status) == 0, messages::kSystemOperation);
}

void startDetached(const std::filesystem::path& path, const std::vector<std::string>& arguments)
{
    std::vector<std::string> storage;
    std::vector<char*> argv = argumentVector(path, arguments, storage);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        throwErrno("/dev/null");
    }
    // Only async-signal-safe calls between fork and exec: the intermediate child
    // starts a new session and forks the program, then exits at once, so the
    // program is adopted by init and never becomes this process's zombie.
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(null);
        throwErrno(error, "fork");
    }
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            ::_exit(grandchild < 0 ? 1 : 0);
        }
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(null);
    const int status = waitFor(child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throwErrno(EAGAIN, "fork");
    }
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
