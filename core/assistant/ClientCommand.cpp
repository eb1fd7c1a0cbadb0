/*
 * Starts an assistant's program directly with fork and execve, collects its combined output under
 * a deadline, and finds executables in a PATH string. runClient builds the argument and
 * environment arrays before forking, learns through a close-on-exec report pipe whether the
 * program started, then hands the output pipe to collect, which reads it while checking whether
 * the child has exited. A time-out kills the child's process group and reaps it.
 */
#include "core/assistant/ClientCommand.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/foundation/SystemError.h"
#include "core/foundation/UniqueFd.h"

extern char** environ;

namespace corvantile {

namespace {

// While the child runs, output beyond 256 KiB is still read but dropped, so the child never blocks
// on a full pipe.
constexpr std::size_t kOutputLimit = 256 * 1024;

// A name in `extra` replaces the inherited variable rather than adding a second one: with HOME=/a
// inherited and HOME=/b in `extra`, only HOME=/b remains, appended after the inherited entries in
// map order.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra)
{
    std::vector<std::string> result;
    for (char** item = environ; *item; ++item) {
        const std::string entry(*item);
        const std::string name = entry.substr(0, entry.find('='));
        if (!extra.contains(name)) {
            result.push_back(entry);
        }
    }
    for (const auto& [name, value] : extra) {
        result.push_back(name + "=" + value);
    }
    return result;
}

// The pointers point into `items`, which must outlive the result and stay unchanged; the trailing
// null ends the array as execve requires.
std::vector<char*> pointers(std::vector<std::string>& items)
{
    std::vector<char*> result;
    for (std::string& item : items) {
        result.push_back(item.data());
    }
    result.push_back(nullptr);
    return result;
}

// Reads the output until the child has exited (a helper it left behind may
// keep the pipe open) or the time is up. Returns the wait status, or nullopt
// when the time ran out.
std::optional<int> collect(pid_t child, int fd, std::string& output, std::chrono::steady_clock::time_point deadline)
{
    char buffer[8192];
    bool open = true;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            // What it wrote before ending is still in the pipe.
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            ssize_t n = 0;
            // Non-blocking, so this stops at an empty pipe even when a helper still holds the
            // write end; it stops at the limit too.
            while (open && (n = ::read(fd, buffer, sizeof buffer)) > 0 && output.size() < kOutputLimit) {
                output.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), kOutputLimit - output.size()));
            }
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        if (!open) {
            ::usleep(50 * 1000);
            continue;
        }
        pollfd item{fd, POLLIN, 0};
        if (::poll(&item, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file or a read error means the pipe is finished, so the loop only waits for the
        // exit, sleeping 50 ms per turn.
        if (n <= 0) {
            open = false;
            continue;
        }
        if (output.size() < kOutputLimit) {
            output.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), kOutputLimit - output.size()));
        }
    }
}

} // namespace

ClientAnswer runClient(const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::map<std::string, std::string>& environment, std::chrono::seconds limit, const std::filesystem::path& folder)
{
    // Everything the child needs is built before fork, so after fork the child only makes system
    // calls.
    const std::string workingFolder = folder.string();
    std::vector<std::string> argvStorage{program.string()};
    argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envStorage = mergedEnvironment(environment);
    std::vector<char*> argv = pointers(argvStorage);
    std::vector<char*> envp = pointers(envStorage);

    const UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int ends[2];
    if (!null.valid() || ::pipe2(ends, O_CLOEXEC) != 0) {
        throwErrno("pipe");
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    // Close-on-exec closes the child's copy on a successful execve, so the parent reads end of
    // file; a failed chdir or execve writes errno here instead.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        throwErrno("pipe");
    }
    UniqueFd reportRead(report[0]);
    UniqueFd reportWrite(report[1]);

    const pid_t child = ::fork();
    if (child < 0) {
        throwErrno("fork");
    }
    if (child == 0) {
        // Its own process group, so that a time-out ends its helpers too.
        ::setpgid(0, 0);
        // The signal mask and ignored signals survive execve, so both are reset for the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(null.get(), STDIN_FILENO);
        ::dup2(writeEnd.get(), STDOUT_FILENO);
        ::dup2(writeEnd.get(), STDERR_FILENO);
        if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0) {
            const int error = errno;
            [[maybe_unused]] const ssize_t written = ::write(reportWrite.get(), &error, sizeof error);
            ::_exit(127);
        }
        ::execve(argv[0], argv.data(), envp.data());
        const int error = errno;
        [[maybe_unused]] const ssize_t written = ::write(reportWrite.get(), &error, sizeof error);
        ::_exit(127);
    }
    // The parent must close its copies of both write ends, or neither pipe would ever report end
    // of file.
    writeEnd.reset();
    reportWrite.reset();

    ClientAnswer answer;
    int error = 0;
    // A full errno here means the child never started: it is reaped, then that error is raised
    // with the program's path.
    if (::read(reportRead.get(), &error, sizeof error) == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
        throwErrno(error, program.string());
    }
    const std::optional<int> status = collect(child, readEnd.get(), answer.output, std::chrono::steady_clock::now() + limit);
    // On time-out the whole process group is killed, then the child itself, and it is reaped;
    // exitCode stays -1, as it does after a signal.
    if (!status) {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        int ignored = 0;
        while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) { }
    } else if (WIFEXITED(*status)) {
        answer.exitCode = WEXITSTATUS(*status);
    }
    return answer;
}

std::optional<std::filesystem::path> findOnPath(const std::string& name, const std::string& searchPath)
{
    if (name.empty() || name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    std::size_t start = 0;
    // The loop runs once past the last colon, so "/usr/bin::/opt" tries /usr/bin, skips the empty
    // entry, then tries /opt.
    while (start <= searchPath.size()) {
        const std::size_t end = std::min(searchPath.find(':', start), searchPath.size());
        const std::string folder = searchPath.substr(start, end - start);
        start = end + 1;
        if (folder.empty() || folder.front() != '/') {
            continue; // a relative PATH entry would depend on the current folder
        }
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        struct stat st {};
        // stat follows symbolic links; the target must be a regular file this process may execute.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

} // namespace corvantile
