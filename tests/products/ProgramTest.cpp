/*
 * Checks that runProgram, launchProgram and startDetached give a started program default signal
 * dispositions and an empty blocked mask, even when the caller ignores SIGPIPE and blocks SIGUSR1.
 * It also checks that each one raises a std::system_error naming the path when the program does
 * not exist. The starters table lets each test loop over all three, labelling failures with
 * SCOPED_TRACE.
 */
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "core/products/Program.h"
#include "tests/support/TempDir.h"

using namespace corvantile;
using corvantile::testing::readFile;
using corvantile::testing::TempDir;

namespace {

struct Starter {
    std::string name;
    std::function<void(const std::filesystem::path&, const std::vector<std::string>&)> start;
};

const std::vector<Starter>& starters()
{
    static const std::vector<Starter> all = {
        { "runProgram", [](const auto& path, const auto& arguments) { runProgram(path, arguments); } },
        { "launchProgram",
            [](const auto& path, const auto& arguments) {
                // launchProgram returns a pid without waiting, so this lambda polls childExited
                // every 10 ms until the child is gone, making it block like the other starters.
                const pid_t child = launchProgram(path, arguments);
                while (!childExited(child)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            } },
        { "startDetached", [](const auto& path, const auto& arguments) { startDetached(path, arguments); } },
    };
    return all;
}

// Ignores SIGPIPE and blocks SIGUSR1 in this thread for its lifetime, the way
// the bridge runs.
class InheritableSignals {
public:
    InheritableSignals()
    {
        struct sigaction ignore { };
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &m_pipe);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &block, &m_mask);
    }
    ~InheritableSignals()
    {
        ::sigaction(SIGPIPE, &m_pipe, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
    }
    InheritableSignals(const InheritableSignals&) = delete;
    InheritableSignals& operator=(const InheritableSignals&) = delete;

private:
    struct sigaction m_pipe { };
    sigset_t m_mask { };
};

} // namespace

// The value of one "Name:\t<hex>" line of a /proc status text.
std::string statusField(const std::string& status, const std::string& name)
{
    // The name is matched between a preceding newline and a following colon and tab, so a field
    // whose name merely ends with it never matches; a field on the very first line is never found.
    const auto at = status.find("\n" + name + ":\t");
    if (at == std::string::npos) {
        return "(missing)";
    }
    // Skips the newline, the colon and the tab (3 characters) plus the name; for "SigBlk" the
    // value starts 9 characters after the match.
    const auto start = at + name.size() + 3;
    // With no newline after the value, find returns npos and substr keeps the rest of the text.
    return status.substr(start, status.find('\n', start) - start);
}

TEST(Program, StartedProgramsGetDefaultSignalsAndAnEmptyMask)
{
    // Lives across all starters, so every child is started from a thread that ignores SIGPIPE and
    // blocks SIGUSR1.
    const InheritableSignals bridgeLike;
    for (const Starter& starter : starters()) {
        SCOPED_TRACE(starter.name);
        TempDir temp;
        const auto report = temp / "status.txt";
        // dd copies its own status (no shell in between: a shell resets the mask).
        starter.start("/bin/dd", { "if=/proc/self/status", "of=" + report.string(), "bs=65536" });
        std::string status;
        // The report may still be incomplete when the starter returns, so this waits up to 250 ×
        // 20 ms = 5 s for the SigCgt line, which follows SigBlk and SigIgn in a status text.
        for (int round = 0; round < 250 && status.find("\nSigCgt:") == std::string::npos; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            status = std::filesystem::exists(report) ? readFile(report) : "";
        }
        // An unfinished report yields "(missing)", which fails these checks instead of passing
        // them.
        EXPECT_EQ(statusField(status, "SigBlk"), "0000000000000000");
        EXPECT_EQ(statusField(status, "SigIgn"), "0000000000000000");
    }
}

TEST(Program, AMissingProgramRaisesTheSystemError)
{
    for (const Starter& starter : starters()) {
        SCOPED_TRACE(starter.name);
        try {
            starter.start("/nonexistent/corvantile-program", { "--x" });
            // Reached only when the starter returns normally for a program that does not exist.
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
            EXPECT_EQ(std::string(error.what()), "/nonexistent/corvantile-program: No such file or directory");
        }
    }
}
