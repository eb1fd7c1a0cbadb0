// Other programs and killed writers around the store's writes of customer
// files: a user's save that lands while the store is about to put its content
// in place is never replaced, and files left by killed writers are cleared.
#include <functional>

#include <gmock/gmock.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/business/BusinessMessages.h"
#include "core/foundation/Messages.h"
#include "core/foundation/FaultPoint.h"
#include "tests/business/BusinessFixture.h"
#include "tests/business/HelperProcess.h"

namespace corvantile::testing {
namespace {

namespace fs = std::filesystem;

const char* kOverview = "甲/00-客户总览.md"; // the first file every operation writes, in path order
const char* kLog = "甲/01-开发日志.md";
const char* kState = "甲/05-状态卡.md";

// Runs once, at the first step at which the store has new content staged in
// the watched folder and has not put it in place yet.
fs::path g_watched;
std::function<void()> g_whileStaged;

void onStep(std::string_view)
{
    if (!g_whileStaged) {
        return;
    }
    for (const auto& item : fs::directory_iterator(g_watched)) {
        if (item.path().filename().string().rfind(".corvantile-", 0) == 0) {
            auto action = std::move(g_whileStaged);
            g_whileStaged = nullptr;
            action();
            return;
        }
    }
}

class InterferenceTest : public BusinessFixture {
protected:
    InterferenceTest() { addCustomer("甲"); }

    // A fresh customer with an archived note; returns the note.
    Record archived()
    {
        fs::remove_all(root() / ".corvantile");
        fs::remove_all(root() / "甲");
        addCustomer("甲");
        BusinessStore s = store();
        Record note = proposedNote("甲");
        s.apply(note["Id"], note["Proposal"]["Id"]);
        return s.note(note["Id"]);
    }
};

// The store is held just before its content takes the file's place while a
// second process saves the file, as an editor would; before the exchange this
// window was milliseconds wide and the save was silently replaced.
TEST_F(InterferenceTest, SaveWhileTheStoreWritesIsNeverReplaced)
{
    struct Operation {
        const char* name;
        bool onArchive; // runs on an archived note rather than a proposed one
        std::function<std::string(BusinessStore&, Record&)> run; // the error sentence, or "no error"
        const char* message;
        bool othersRestored; // the other files go back to their text before the archive
    };
    const std::vector<Operation> operations = {
        {"apply", false,
            [](BusinessStore& s, Record& note) {
                return failure([&] { s.apply(note["Id"], note["Proposal"]["Id"]); });
            },
            messages::kFileChangedElsewhere, false},
        // The save took the archive out of the overview: putting it back into
        // the others would leave an archive that can never be undone, so the
        // undo is finished on them instead.
        {"undo", true, [](BusinessStore& s, Record& note) { return failure([&] { s.undo(note["Id"]); }); },
            messages::kFileChangedElsewhere, true},
        // An interrupted archive (all files written, receipt not final): recovery
        // restores the previous text, and must leave the save alone.
        {"recovery", true,
            [](BusinessStore& s, Record& note) {
                Record receipt = note["Receipt"];
                receipt["Status"] = "prepared";
                s.write(".corvantile/customer-inbox/receipts/" + receipt["Id"].get<std::string>() + ".json", receipt);
                return failure([&] { s.recover(); });
            },
            "no error", true},
    };
    for (const auto& c : operations) {
        for (const char* style : {"in-place", "rename"}) { // how the editor saves
            const std::string name = std::string(c.name) + " / " + style;
            Record note;
            if (c.onArchive) {
                note = archived();
            } else {
                fs::remove_all(root() / ".corvantile");
                fs::remove_all(root() / "甲");
                addCustomer("甲");
                note = proposedNote("甲");
            }
            const std::string log = c.othersRestored ? "# 开发日志\n" : readFile(root() / kLog);
            const std::string state = c.othersRestored ? "# 状态卡\n阶段：S2\n" : readFile(root() / kState);
            BusinessStore s = store();

            g_watched = root() / "甲";
            g_whileStaged = [&] {
                auto [code, out] = runHelper({"save", root().string(), kOverview, "用户刚保存的内容", style});
                ASSERT_EQ(code, 0) << out;
            };
            setFaultHook(onStep);
            std::string message = c.run(s, note);
            setFaultHook(nullptr);
            EXPECT_FALSE(g_whileStaged) << name << ": the store never staged content";
            g_whileStaged = nullptr;

            EXPECT_EQ(readFile(root() / kOverview), "用户刚保存的内容") << name;
            EXPECT_EQ(message, c.message) << name;
            // Nothing was written after the failed check, or recovery restored the rest.
            EXPECT_EQ(readFile(root() / kLog), log) << name;
            EXPECT_EQ(readFile(root() / kState), state) << name;
            for (const auto& item : fs::directory_iterator(root() / "甲")) {
                EXPECT_EQ(item.path().filename().string().rfind(".corvantile-", 0), std::string::npos)
                    << name << ": " << item.path().filename();
            }
        }
    }
}

// A program opens a customer file for appending just before the store
// exchanges it and writes after the store is done (a shell's `>>`, a logger, an
// editor that keeps the file open). While it holds the file open the store puts
// the file back and stops, so the line lands in the file the user sees. With
// nobody holding it, the same operations go through.
TEST_F(InterferenceTest, AppendThroughADescriptorOpenedBeforeTheExchangeIsNeverLost)
{
    struct Operation {
        const char* name;
        bool onArchive;
        std::function<std::vector<std::string>(const Record&)> arguments; // for the helper
        std::function<void(const Record&)> prepare;
    };
    const std::vector<Operation> operations = {
        {"apply", false,
            [&](const Record& note) {
                return std::vector<std::string>{"apply", root().string(), note["Id"], note["Proposal"]["Id"], "0"};
            },
            nullptr},
        {"undo", true,
            [&](const Record& note) { return std::vector<std::string>{"undo", root().string(), note["Id"], "-", "0"}; },
            nullptr},
        // An interrupted archive (all files written, receipt not final): recovery
        // puts the previous text back through the same exchange.
        {"recovery", true, [&](const Record&) { return std::vector<std::string>{"recover", root().string()}; },
            [&](const Record& note) {
                Record receipt = note["Receipt"];
                receipt["Status"] = "prepared";
                store().write(".corvantile/customer-inbox/receipts/" + receipt["Id"].get<std::string>() + ".json", receipt);
            }},
    };
    const std::string line = "另一个程序追加的一行\n";
    for (const auto& c : operations) {
        for (bool held : {true, false}) {
            const std::string name = std::string(c.name) + (held ? " / held open" : " / nobody holds it");
            Record note;
            if (c.onArchive) {
                note = archived();
            } else {
                fs::remove_all(root() / ".corvantile");
                fs::remove_all(root() / "甲");
                addCustomer("甲");
                note = proposedNote("甲");
            }
            if (c.prepare) {
                c.prepare(note);
            }
            const std::string before = readFile(root() / kOverview);
            TempDir signals;
            std::vector<std::string> arguments = c.arguments(note);
            arguments.insert(arguments.begin(), {"--pause", "exchange.synced", signals.path().string()});
            HelperProcess helper(arguments);
            waitForFile(signals / "paused");
            int fd = held ? ::open((root() / kOverview).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
            writeFile(signals / "go", "");
            const std::string out = helper.output();
            const int code = helper.wait();
            if (held) {
                ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
                ::close(fd);
            }
            Record after = store().note(note["Id"]);
            if (!held) {
                EXPECT_EQ(code, 0) << name << ": " << out;
                EXPECT_EQ(after["Status"], c.name == std::string("apply") ? "applied" : c.name == std::string("undo") ? "undone" : "failed")
                    << name;
                EXPECT_EQ(after["LastError"], c.name == std::string("recovery") ? messages::kRecovered : "") << name;
                continue;
            }
            EXPECT_EQ(readFile(root() / kOverview), before + line) << name << ": the appended line was lost";
            if (c.name == std::string("recovery")) {
                EXPECT_EQ(code, 0) << name << ": " << out;
                EXPECT_EQ(after["LastError"], messages::kFileInUse) << name;
                // Once the other program has let go, the next run completes and keeps the line.
                store().recover();
                EXPECT_EQ(store().note(note["Id"])["LastError"], messages::kRecovered) << name;
                EXPECT_EQ(readFile(root() / kOverview), "# 总览\n" + line) << name;
            } else {
                EXPECT_EQ(code, 1) << name;
                EXPECT_TRUE(out.ends_with(std::string(messages::kFileInUse) + "\n")) << name << ": " << out;
                // Nothing was archived: the proposal waits to be approved again.
                EXPECT_EQ(after["Status"], c.name == std::string("apply") ? "proposed" : "applied") << name;
            }
        }
    }
}

// Another process that holds a file open, from the moment it is constructed
// until it is destroyed.
class HeldOpen {
public:
    HeldOpen(const fs::path& file, int flags)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(file.c_str(), flags | O_CLOEXEC);
            const char answer = fd >= 0 ? 'y' : 'n';
            (void)::write(ready[1], &answer, 1);
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char answer = 'n';
        const bool told = ::read(ready[0], &answer, 1) == 1;
        ::close(ready[0]);
        if (!told || answer != 'y') {
            throw std::runtime_error("the other process could not open " + file.string());
        }
    }
    ~HeldOpen() { release(); }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

    void release()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
};

// Pagers, `tail -f`, indexers and sync clients keep customer files open for
// reading: none of them can write into a file the archive replaces, so none
// blocks it. A program holding the file open for writing does; the proposal
// then stays approvable, and goes through once that program has let go.
TEST_F(InterferenceTest, OnlyAProgramThatCanWriteTheFileHoldsTheArchiveBack)
{
    {
        Record note = proposedNote("甲");
        HeldOpen reader(root() / kOverview, O_RDONLY);
        EXPECT_EQ(failure([&] { store().apply(note["Id"], note["Proposal"]["Id"]); }), "no error");
        EXPECT_EQ(store().note(note["Id"])["Status"], "applied");
    }

    Record note = proposedNote("甲");
    HeldOpen writer(root() / kOverview, O_WRONLY | O_APPEND);
    const auto before = digest();
    EXPECT_EQ(failure([&] { store().apply(note["Id"], note["Proposal"]["Id"]); }), messages::kFileInUse);
    Record refused = store().note(note["Id"]);
    EXPECT_EQ(refused["Status"], "proposed");
    EXPECT_EQ(refused["LastError"], messages::kFileInUse);
    for (const char* file : {kOverview, kLog, kState}) {
        EXPECT_EQ(digest()[file], before.at(file)) << file;
    }
    writer.release();
    EXPECT_EQ(failure([&] { store().apply(note["Id"], note["Proposal"]["Id"]); }), "no error");
    EXPECT_EQ(store().note(note["Id"])["Status"], "applied");
}

// A process id that no process has any more.
pid_t endedProcess()
{
    pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return child;
}

std::string inFlight(pid_t writer, const char* suffix)
{
    return ".corvantile-" + std::to_string(writer) + "-" + uuid() + suffix;
}

// Killed writers leave staged copies of customer text (hidden, and counted
// among the records of the store's folders). Recovery clears those of ended
// writers in the folders its receipts cover and in the store's own folders; a
// swap file may hold a user's bytes, so unless a receipt keeps the same bytes
// it stays under a visible name.
TEST_F(InterferenceTest, RecoveryClearsFilesOfEndedWriters)
{
    Record note = archived();
    addCustomer("乙");
    const pid_t ended = endedProcess();
    const std::string staged = inFlight(ended, ".tmp");
    const std::string swap = inFlight(ended, ".swap");
    const std::string running = inFlight(::getpid(), ".tmp");
    const std::map<std::string, bool> files = {
        // name → cleared
        {"甲/" + staged, true},
        {"甲/" + running, false},
        {"甲/.corvantile-" + uuid() + ".tmp", false}, // no writer named
        {"甲/.corvantile-" + std::to_string(ended) + "-x.tmp", false},
        {".corvantile/customer-inbox/notes/" + inFlight(ended, ".tmp"), true},
        {".corvantile/customer-inbox/receipts/" + inFlight(ended, ".tmp"), true},
        {".corvantile/customer-inbox/" + inFlight(ended, ".tmp"), true},
        {"乙/" + inFlight(ended, ".tmp"), false}, // no receipt covers this folder
    };
    for (const auto& [name, cleared] : files) {
        writeFile(root() / name, "半份客户资料");
    }
    writeFile(root() / "甲" / swap, "用户的另一份内容");
    // Killed right after an exchange: the displaced previous text, which the receipt keeps.
    const std::string redundant = inFlight(ended, ".swap");
    writeFile(root() / "甲" / redundant, "# 总览\n");

    store().recover();

    for (const auto& [name, cleared] : files) {
        EXPECT_EQ(fs::exists(root() / name), !cleared) << name;
    }
    EXPECT_FALSE(fs::exists(root() / "甲" / swap));
    EXPECT_FALSE(fs::exists(root() / "甲" / redundant));
    std::vector<std::string> kept;
    for (const auto& item : fs::directory_iterator(root() / "甲")) {
        if (item.path().filename().string().find(".conflict-") != std::string::npos) {
            kept.push_back(readFile(item.path()));
            EXPECT_NE(item.path().filename().string().front(), '.') << "kept bytes are visible";
        }
    }
    EXPECT_EQ(kept, std::vector<std::string>{"用户的另一份内容"});
    EXPECT_EQ(store().note(note["Id"])["Status"], "applied") << "recovery itself is unchanged";
}

} // namespace
} // namespace corvantile::testing
