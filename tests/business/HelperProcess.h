#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvantile::testing {

// The business helper program started as a real second process; its standard
// output is collected through a pipe.
class HelperProcess {
public:
    explicit HelperProcess(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), BUSINESS_HELPER);
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        int rc = ::posix_spawn(&m_pid, BUSINESS_HELPER, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        m_out = pipeFds[0];
        if (rc != 0) {
            ::close(m_out);
            throw std::runtime_error("posix_spawn");
        }
    }
    ~HelperProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            wait();
        }
        if (m_out >= 0) {
            ::close(m_out);
        }
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    void kill(int signal = SIGKILL) { ::kill(m_pid, signal); }

    // Waits for the end; returns the exit code, or 128 + signal.
    int wait()
    {
        if (m_pid <= 0) {
            return m_status;
        }
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0) {
        }
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
    }

    // Waits for one line of standard output; false when the output ended first.
    bool readLine(std::string& line)
    {
        line.clear();
        char c;
        while (::read(m_out, &c, 1) == 1) {
            if (c == '\n') {
                return true;
            }
            line.push_back(c);
        }
        return false;
    }

    // Everything the process wrote to standard output (after it ended).
    std::string output()
    {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(m_out, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        wait();
        return text;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_status = -1;
};

// Runs the helper to its end: exit code and output.
inline std::pair<int, std::string> runHelper(std::vector<std::string> arguments)
{
    HelperProcess process(std::move(arguments));
    std::string out = process.output();
    return {process.wait(), out};
}

inline void waitForFile(const std::filesystem::path& file)
{
    for (int i = 0; i < 2000 && !std::filesystem::exists(file); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!std::filesystem::exists(file)) {
        throw std::runtime_error("helper did not start");
    }
}

} // namespace corvantile::testing
