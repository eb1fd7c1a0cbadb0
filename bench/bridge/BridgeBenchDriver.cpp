// Measures the real bridge program over its standard streams, side by side with
// the floor program, on generated workspaces:
//   cold start to the `initialize` reply, warm `tools/list` round trips, and
//   find_customers (2,000 customers), read_customer_context (100,000 code
//   units) and list_pending_notes (3,000 notes), each compared with the same
//   handler run in-process, which is the store work the call asks for.
// Peak resident size is taken from wait4 for every bridge process, the figure
// /usr/bin/time -v reports.
// Usage: bridge_bench_driver <CorvantileBridge> <bridge_floor>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/assistant/ToolHandlers.h"
#include "core/business/BusinessStore.h"
#include "tests/assistant/WorkspaceFixture.h"
#include "tests/support/TempDir.h"

// Passed to posix_spawn so every child inherits the driver's environment, including the connection
// id that main sets before any child starts.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace corvantile;

// Largest ru_maxrss seen, in KiB as Linux reports it; only bridge processes are fed to track, so
// floor processes never raise it.
long g_peakKiB = 0;

// Sorts a copy and takes the upper middle when the count is even: 60 samples give index 30, the
// 31st smallest. At least one value is required, since an element is read.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double millis(Clock::duration d)
{
    // Fractional milliseconds, so 1,500 microseconds become 1.5.
    return std::chrono::duration<double, std::milli>(d).count();
}

// Owns one spawned process joined by two pipes: requests go to its standard input and replies come
// from its standard output. The destructor calls finish, so the process is reaped even when an
// exception unwinds.
class Child {
public:
    explicit Child(const std::vector<std::string>& arguments)
    {
        // `in` carries driver to child and `out` carries child to driver. O_CLOEXEC keeps the
        // driver's pipe ends out of later children; dup2 onto 0 and 1 clears the flag on the
        // child's copies so they survive exec.
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (const auto& a : arguments) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        // posix_spawn does not search PATH, so arguments[0] must be a usable path to the program.
        if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("spawn " + arguments[0]);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The child ends were closed just above, so the child holds the only write end of its
        // output, and a read returns end of file once it exits.
        m_in = in[1];
        m_out = out[0];
    }
    ~Child() { finish(); }

    // User plus system time the finished process used: on a busy machine a
    // steadier measure of start-up work than the time on the wall clock.
    double cpuMillis() const { return m_cpuMillis; }

    // Sends one line and returns the reply line (without its line feed).
    std::string roundTrip(const std::string& line)
    {
        // Requests are framed by a line feed, as both programs read one request per line.
        std::string data = line + "\n";
        if (::write(m_in, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
            throw std::runtime_error("write");
        }
        for (;;) {
            // A reply may arrive in pieces or together with later bytes; whatever follows the
            // first line feed stays in m_buffer for the next call.
            std::size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string reply = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return reply;
            }
            char chunk[65536];
            ssize_t n = ::read(m_out, chunk, sizeof chunk);
            // A result of zero means the child closed its output, so no reply can come.
            if (n <= 0) {
                throw std::runtime_error("no reply");
            }
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    long finish()
    {
        // A pid of -1 marks a finished child, so a second call, such as the destructor's after an
        // explicit finish, does nothing and returns 0.
        if (m_pid <= 0) {
            return 0;
        }
        ::close(m_in);
        ::close(m_out);
        int status = 0;
        // Closing the child's input above gives it end of file so it can exit; wait4 then blocks
        // until it does and fills usage.
        struct rusage usage {};
        ::wait4(m_pid, &status, 0, &usage);
        m_pid = -1;
        // Seconds and microseconds are summed separately: user 0.012 s plus system 0.004 s gives
        // 16 ms.
        m_cpuMillis = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
            + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
        return usage.ru_maxrss;
    }

private:
    double m_cpuMillis = 0;
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

// Sent first in every session and always answered with id 1; requests go one at a time, so replies
// are never matched by id.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
const std::string kToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

std::string toolCall(const std::string& name, const Json& arguments)
{
    // Every tool call carries id 3.
    return Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}}.dump();
}

// The floor is started with the bridge's own initialize and tools/list replies, so both programs
// send identical bytes.
struct Programs {
    std::string bridge;
    std::string floor;
    std::string initializeReply;
    std::string toolsReply;

    std::vector<std::string> bridgeArguments(const std::filesystem::path& workspace) const
    {
        return {bridge, "--customer-inbox-mcp", "--workspace", workspace.string()};
    }
    std::vector<std::string> floorArguments() const { return {floor, initializeReply, toolsReply}; }
};

void track(long kib)
{
    g_peakKiB = std::max(g_peakKiB, kib);
}

// The clock runs from before the spawn to the initialize reply, so process creation and start-up
// are counted but exit is not. finish runs after the clock stops.
double coldRun(const std::vector<std::string>& arguments, bool bridge, double* cpu = nullptr)
{
    auto start = Clock::now();
    Child child(arguments);
    child.roundTrip(kInitialize);
    const double time = millis(Clock::now() - start);
    long kib = child.finish();
    if (bridge) {
        track(kib);
    }
    if (cpu) {
        *cpu = child.cpuMillis();
    }
    return time;
}

// main calls this only to warm up and discards the median.
double coldStart(const std::vector<std::string>& arguments, int runs, bool bridge)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        times.push_back(coldRun(arguments, bridge));
    }
    return median(times);
}

// Cold starts of the bridge and the floor, taken in turns so that a busy
// machine slows both alike; prints min/median/max of each.
double coldStarts(const std::vector<std::string>& bridge, const std::vector<std::string>& floor, int runs)
{
    std::vector<double> bridgeTimes, floorTimes, bridgeCpu, floorCpu;
    for (int i = 0; i < runs; ++i) {
        double cpu = 0;
        bridgeTimes.push_back(coldRun(bridge, true, &cpu));
        bridgeCpu.push_back(cpu);
        floorTimes.push_back(coldRun(floor, false, &cpu));
        floorCpu.push_back(cpu);
    }
    // Takes copies, so sorting here leaves the caller's vectors unchanged; after sorting, front
    // and back are the minimum and maximum.
    auto line = [](const char* label, std::vector<double> ours, std::vector<double> floor) {
        std::sort(ours.begin(), ours.end());
        std::sort(floor.begin(), floor.end());
        std::printf("%-40s bridge min/median/max %.3f / %.3f / %.3f ms, floor %.3f / %.3f / %.3f ms, median ratio "
                    "%.2fx  (goal 2x)\n",
            label, ours.front(), median(ours), ours.back(), floor.front(), median(floor), floor.back(),
            median(ours) / median(floor));
    };
    line("cold start to initialize reply", bridgeTimes, floorTimes);
    line("cold start, processor time (user+sys)", bridgeCpu, floorCpu);
    // Only the wall-clock median ratio is returned; the processor-time line is printed and not
    // returned.
    return median(bridgeTimes) / median(floorTimes);
}

// Each sample is one round trip on a process that is already running, so start-up is excluded.
double warm(Child& child, const std::string& line, int runs)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        child.roundTrip(line);
        times.push_back(millis(Clock::now() - start));
    }
    return median(times);
}

double inProcess(const std::function<void()>& work, int runs)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        work();
        times.push_back(millis(Clock::now() - start));
    }
    return median(times);
}

// The first call must reply with isError false, so an error reply is never timed; it also warms
// the bridge before the timed runs. The bridge is finished before the in-process runs, so the two
// never compete for the machine.
void storeCall(const Programs& programs, const char* label, const std::filesystem::path& workspace, const std::string& tool,
    const Json& arguments, int runs)
{
    Child child(programs.bridgeArguments(workspace));
    child.roundTrip(kInitialize);
    std::string reply = child.roundTrip(toolCall(tool, arguments));
    if (reply.find("\"isError\":false") == std::string::npos) {
        throw std::runtime_error(std::string(label) + " failed: " + reply.substr(0, 300));
    }
    double viaBridge = warm(child, toolCall(tool, arguments), runs);
    track(child.finish());
    BusinessStore business(workspace);
    // jsonData is included, so serialising the result counts on the in-process side too.
    double store = inProcess([&] { jsonData(runToolHandler(business, tool, arguments)); }, runs);
    std::printf("%-40s %10.3f ms %10.3f ms %8.2fx  (bridge overhead %.3f ms)\n", label, viaBridge, store, viaBridge / store,
        viaBridge - store);
}

} // namespace

int main(int argc, char** argv)
{
    // --cold-only is only recognised as a fourth argument; any other count besides three is
    // rejected.
    const bool coldOnly = argc == 4 && std::string(argv[3]) == "--cold-only";
    if (argc != 3 && !coldOnly) {
        std::fprintf(stderr, "usage: bridge_bench_driver <CorvantileBridge> <bridge_floor> [--cold-only]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("CORVANTILE_CONNECTION_ID", "0123456789abcdef0123456789abcdef", 1);
    try {
        // SIGPIPE is ignored above, so writing to a child that has exited fails the write, which
        // is thrown as "write", instead of killing the driver.
        testing::TempDir dir;
        const auto small = dir / "small";
        testing::writeCustomer(small, "Acme");

        // The two replies stay empty until the probe fills them; floorArguments must not be used
        // before that.
        Programs programs{argv[1], argv[2], "", ""};
        {
            // The scope ends right after, so the destructor reaps the probe; its peak is not
            // tracked.
            Child probe(programs.bridgeArguments(small));
            programs.initializeReply = probe.roundTrip(kInitialize);
            programs.toolsReply = probe.roundTrip(kToolsList);
        }

        std::printf("%-40s %13s %13s %9s\n", "bridge vs floor (median)", "bridge", "floor", "ratio");
        // Warm the page cache for both programs before timing either.
        coldStart(programs.bridgeArguments(small), 3, true);
        coldStart(programs.floorArguments(), 3, false);
        // Sixty alternating pairs of bridge and floor starts.
        coldStarts(programs.bridgeArguments(small), programs.floorArguments(), 60);
        if (coldOnly) {
            return 0;
        }

        // Both sessions stay open side by side; floor's usage is never tracked, and its destructor
        // reaps it.
        Child bridge(programs.bridgeArguments(small));
        Child floor(programs.floorArguments());
        bridge.roundTrip(kInitialize);
        floor.roundTrip(kInitialize);
        // Fifty untimed round trips on each before the 1,000 timed ones.
        warm(bridge, kToolsList, 50);
        warm(floor, kToolsList, 50);
        double bridgeList = warm(bridge, kToolsList, 1000);
        double floorList = warm(floor, kToolsList, 1000);
        track(bridge.finish());
        std::printf("%-40s %10.3f ms %10.3f ms %8.2fx  (goal 2x)\n", "warm tools/list round trip", bridgeList, floorList,
            bridgeList / floorList);

        const auto many = dir / "customers";
        for (int i = 0; i < 2000; ++i) {
            // 2,000 customers spread over 20 region folders; odd-numbered customers (1,000 of
            // them) get profile text containing Müller, and the find_customers query later
            // searches for the lowercase form.
            testing::writeCustomer(many, "区域" + std::to_string(i % 20) + "/客户" + std::to_string(i), i % 2 ? "# 档案\n联系人 Müller\n" : "");
        }
        const auto large = dir / "context";
        // Just under the store's limit of 100,000 code units for one context.
        const std::string line = "客户来信确认样品已收到，下周安排视频会议讨论价格。\n";
        std::string log = "# 开发日志\n";
        // Only whole lines are appended while the total stays at or under 99,950 UTF-16 units, so
        // no line is cut.
        while (utf16Length(log) + utf16Length(line) <= 99950) {
            log += line;
        }
        testing::writeCustomer(large, "Acme", "", log);
        const auto notes = dir / "notes";
        for (int i = 0; i < 3000; ++i) {
            testing::writeNote(notes, i);
        }

        std::printf("\n%-40s %13s %13s %9s\n", "store calls (median)", "via bridge", "in-process", "ratio");
        // Run counts differ by call: 15, 30 and 10 timed round trips.
        storeCall(programs, "find_customers, 2,000 customers", many, "find_customers", Json{{"query", "müller"}}, 15);
        storeCall(programs, "read_customer_context, 99,950 units", large, "read_customer_context",
            Json{{"customerId", testing::customerID("Acme")}}, 30);
        storeCall(programs, "list_pending_notes, 3,000 notes", notes, "list_pending_notes", Json::object(), 10);

        // KiB divided by 1024 gives MiB.
        std::printf("\npeak resident size of any bridge process: %.1f MiB (goal < 20 MiB)\n", static_cast<double>(g_peakKiB) / 1024.0);
        return 0;
    } catch (const std::exception& error) {
        // Any failure, such as a spawn, a missing reply or a tool error, ends the run with status
        // 1.
        std::fprintf(stderr, "bridge_bench_driver: %s\n", error.what());
        return 1;
    }
}
