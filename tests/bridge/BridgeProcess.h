/*
 * Starts a bridge program as a child process with its standard input, output and error on pipes,
 * so a test can drive it and inspect what it printed. The constructor spawns the child and starts
 * two reader threads that drain output and error into strings until end of file. send writes to
 * the child's input. finish closes that input, reaps the child, joins both readers and returns
 * what they collected with the exit status. The destructor kills and reaps any child that finish
 * has not already reaped, so no test leaves a process or thread behind.
 */
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, which the constructor copies into the child's, minus one variable.
extern char** environ;

namespace corvantile::testing {

// The built bridge program, handed in by the build through the environment.
inline std::string bridgeProgram()
{
    const char* path = std::getenv("CORVANTILE_BRIDGE");
    // An unset variable and an empty one are both refused, so callers only ever get a non-empty
    // path.
    if (!path || !*path) {
        throw std::runtime_error("CORVANTILE_BRIDGE is not set");
    }
    return path;
}

// A child process with its three standard streams on pipes. Output and error
// are collected on threads so a chatty child can never block the test.
class BridgeProcess {
public:
    // What finish returns: everything the child wrote to each stream, and how it ended. A child
    // ended by signal 9 reports -9.
    struct Outcome {
        std::string output;
        std::string error;
        int status = -1; // exit status, or -signal
    };

    // `outputFile`, when given, receives standard output instead of a pipe.
    explicit BridgeProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment = {},
        const char* outputFile = nullptr)
    {
        // Every pipe end is created close-on-exec. The dup2 actions give the child copies on 0, 1
        // and 2 that do not carry the flag, so across exec the child keeps only its three standard
        // streams.
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        // The file is opened without a create or truncate flag, so it must already exist. The
        // output pipe's write end is then closed at exec and also closed in the parent, so the
        // output reader sees end of file at once and Outcome.output stays empty.
        if (outputFile) {
            posix_spawn_file_actions_addopen(&actions, 1, outputFile, O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        }
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);

        // A prefix test drops any inherited CORVANTILE_CONNECTION_ID, so the child never takes it
        // from the test's own environment. extraEnvironment is appended afterwards, so a test that
        // wants the variable passes it there.
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            if (entry.rfind("CORVANTILE_CONNECTION_ID=", 0) != 0) {
                environment.push_back(entry);
            }
        }
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        // argv and envp point into arguments and environment, which outlive the spawn call.
        // posix_spawn needs both arrays to end with a null pointer.
        std::vector<char*> argv, envp;
        for (const auto& a : arguments) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        for (const auto& e : environment) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        // posix_spawn does no PATH search, so arguments must be non-empty and arguments[0] must be
        // a path to the program.
        int rc = ::posix_spawn(&m_pid, arguments[0].c_str(), &actions, nullptr, argv.data(), envp.data());
        // The parent closes its copies of the child's pipe ends. Without this the readers would
        // never see end of file, and the child would never see end of input once m_input is
        // closed.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // On failure no reader has started and m_pid is still -1, so the destructor has nothing to
        // kill or reap.
        if (rc != 0) {
            throw std::runtime_error("spawn failed");
        }
        m_input = in[1];
        // Each reader closes its own read end when it is done. The strings are read only in
        // finish, after both threads have been joined.
        m_outputReader = std::thread([this, fd = out[0]] { drain(fd, m_output); });
        m_errorReader = std::thread([this, fd = err[0]] { drain(fd, m_error); });
    }

    ~BridgeProcess()
    {
        // Only a child that finish has not yet reaped is killed. finish then reaps it and joins
        // the readers, so no thread outlives the object.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            finish();
        }
    }

    // Copying is deleted because two copies would each own the same child and the same threads.
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // Writes bytes to the child's standard input; false once the child stopped reading.
    bool send(std::string_view bytes)
    {
        // The loop is needed because write may accept only part of the bytes. An interrupted write
        // is retried. Any other error ends the call with false, for example when the reader of the
        // pipe has gone. Bytes already written stay written.
        while (!bytes.empty()) {
            ssize_t n = ::write(m_input, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Closes standard input and waits for the child to end.
    Outcome finish()
    {
        // Input is closed first so that a child reading until end of input can finish before
        // waitpid blocks on it.
        if (m_input >= 0) {
            ::close(m_input);
            m_input = -1;
        }
        int status = 0;
        // waitpid is retried only on EINTR. m_pid is cleared afterwards, so neither the destructor
        // nor a second call waits again.
        while (m_pid > 0 && ::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        // The readers are joined after the child is reaped. Each ends once every write end of its
        // pipe is closed, and the child's copies close when it exits.
        if (m_outputReader.joinable()) {
            m_outputReader.join();
        }
        if (m_errorReader.joinable()) {
            m_errorReader.join();
        }
        Outcome outcome;
        outcome.output = m_output;
        outcome.error = m_error;
        // Without flags, waitpid returns only for a terminated child, so status is either a normal
        // exit (code 3 gives 3) or a signal (signal 9 gives -9).
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return outcome;
    }

private:
    // Appends everything read from fd to into, until end of file or a read error other than EINTR,
    // then closes fd. Each thread reads into its own 64 KiB stack buffer.
    static void drain(int fd, std::string& into)
    {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            into.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }

    // -1 when there is no child to reap.
    pid_t m_pid = -1;
    // Write end of the child's standard input; -1 once closed.
    int m_input = -1;
    std::string m_output;
    std::string m_error;
    std::thread m_outputReader;
    std::thread m_errorReader;
};

} // namespace corvantile::testing
