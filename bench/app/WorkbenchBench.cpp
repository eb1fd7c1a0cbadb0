// The workbench of the desktop program on the large workspace of the store
// benchmarks (2,000 customers, 3,000 notes), with the real model:
//   - the longest the UI thread goes without running a 1 ms timer while 20
//     refreshes run one after another, beside the same figure for an idle UI
//     thread (what the machine itself adds), and the median and longest refresh;
//   - how long a proposal written by another thread, as the assistant's bridge
//     writes it, takes to show as "proposed" in the model's notes list, with the
//     model's folder watcher and the window's 5-second refresh timer running.
// Prints one line per figure; the goals are printed beside them, not checked.
//   app_workbench_refresh   (QT_QPA_PLATFORM=offscreen)
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/model/AppModel.h"
#include "app/model/WorkspaceSession.h"
#include "app/model/UserQuestions.h"
#include "bench/LargeWorkspace.h"
#include "bench/app/BenchEnvironment.h"
#include "core/business/BusinessStore.h"
#include "core/foundation/Digest.h"
#include "core/foundation/Text.h"
#include "tests/support/TempDir.h"

using namespace corvantile;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRefreshes = 20;
constexpr int kProposals = 10;
constexpr int kSavedNotes = kProposals;
constexpr int kGeneratedNotes = 3000 - kSavedNotes;
constexpr int kAppliedNotes = 500;

double millis(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double shortest(const std::vector<double>& values)
{
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double longest(const std::vector<double>& values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Nobody answers: the workbench's refresh never asks anything.
class NoQuestions : public UserQuestions {
public:
    int alert(const QString&, const QString&, const QStringList&) override { return -1; }
    std::optional<QString> chooseFolder(const QString&, const QString&, const QString&, const QString&) override
    {
        return std::nullopt;
    }
    std::optional<QString> chooseFile(const QString&, const QString&) override { return std::nullopt; }
    bool open(const QUrl&) override { return false; }
    void copy(const QString&) override {}
    bool startDetached(const QString&, const QStringList&) override { return false; }
    void quit() override {}
};

// The largest gap between two consecutive ticks of a 1 ms timer on the UI thread.
class TickGaps {
public:
    TickGaps()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            m_longest = std::max(m_longest, now - m_last);
            if (now - m_last >= std::chrono::milliseconds(50)) {
                ++m_over;
            }
            m_last = now;
        });
        m_timer.start();
    }
    void reset()
    {
        m_last = Clock::now();
        m_longest = {};
        m_over = 0;
    }
    double longestMillis() const { return millis(m_longest); }
    int overCount() const { return m_over; }

private:
    QTimer m_timer;
    Clock::time_point m_last = Clock::now();
    Clock::duration m_longest{};
    int m_over = 0;
};

// Runs the event loop until `finished` is called or `limit` has passed; false on timeout.
bool runUntil(const std::function<void(std::function<void()> finished)>& start, std::chrono::milliseconds limit)
{
    QEventLoop loop;
    bool done = false;
    start([&] {
        done = true;
        loop.quit();
    });
    if (!done) {
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done;
}

void pauseEvents(std::chrono::milliseconds duration)
{
    runUntil([duration](std::function<void()> finished) { QTimer::singleShot(duration, finished); },
             duration + std::chrono::seconds(1));
}

const CustomerNote* findNote(const AppModel& model, const std::string& id)
{
    for (const auto& note : model.session().notes()) {
        if (note.Id == id) {
            return &note;
        }
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    std::printf("machine: %u hardware threads\n", std::thread::hardware_concurrency());

    // The store benchmarks' workspace, plus notes the assistant will propose on.
    auto started = Clock::now();
    bench::LargeWorkspace workspace;
    std::vector<std::string> customerIds;
    for (const auto& folder : workspace.customerFolders) {
        customerIds.push_back(sha256(lowercased(folder)).substr(0, 24));
    }
    bench::writeNotes(workspace.dir.path(), kGeneratedNotes, kAppliedNotes, customerIds);
    const BusinessStore writer(workspace.dir.path());
    std::vector<std::string> saved;
    std::vector<Record> proposals;
    for (int i = 0; i < kSavedNotes; ++i) {
        saved.push_back(string(writer.add("客户来电，约下周寄样 " + std::to_string(i)), "Id"));
        const std::string& customerId = customerIds[static_cast<std::size_t>(i) * 97 % customerIds.size()];
        Record event = bench::sampleProposal(customerId, true)["Events"][0];
        event["ContextVersion"] = writer.context(customerId)["ContextVersion"];
        proposals.push_back(Record{{"Summary", "整理"}, {"Questions", Json::array()}, {"Events", Json::array({event})}});
    }
    std::printf("workspace: %zu customers, %d notes (%d applied, %d proposed, %d saved), made in %.1f s\n",
                customerIds.size(), kGeneratedNotes + kSavedNotes, kAppliedNotes, kGeneratedNotes - kAppliedNotes,
                kSavedNotes, std::chrono::duration<double>(Clock::now() - started).count());

    // The model as the program builds it, with its folders in a scratch folder
    // and the payload of the build standing in for the bundle's.
    testing::TempDir folders;
    std::filesystem::create_directories(folders / "work/Resources");
    std::filesystem::create_directories(folders / "home");
    for (const char* payload : {CORVANTILE_SOURCE_PAYLOAD, CORVANTILE_GENERATED_PAYLOAD}) {
        // Copied, not linked: the program's store refuses links.
        std::filesystem::copy(payload, folders / "work/Resources", std::filesystem::copy_options::recursive);
    }
    AppEnvironment environment = bench::benchEnvironment(folders.path());
    NoQuestions questions;
    AppModel model(std::move(environment), questions);
    if (!model.message().isEmpty()) {
        std::printf("model message at start: %s\n", model.message().toStdString().c_str());
    }

    // Every status line the model shows from here on, with how often.
    std::vector<std::pair<std::string, int>> messages;
    QObject::connect(&model, &AppModel::messageChanged, [&model, &messages] {
        const std::string text = model.message().toStdString();
        auto it = std::find_if(messages.begin(), messages.end(), [&](const auto& m) { return m.first == text; });
        if (it == messages.end()) {
            messages.emplace_back(text, 1);
        } else {
            ++it->second;
        }
    });

    TickGaps gaps;
    started = Clock::now();
    QTimer idleCheck;
    const bool loaded = runUntil(
        [&](std::function<void()> finished) {
            model.session().setWorkspace(workspace.dir.path());
            // The refresh setWorkspace started is over once no worker job is left.
            QObject::connect(&idleCheck, &QTimer::timeout, [&model, finished] {
                if (!model.working()) {
                    finished();
                }
            });
            idleCheck.start(1);
        },
        std::chrono::minutes(2));
    idleCheck.stop();
    std::printf("first load: %.0f ms, %zu notes listed, %zu reminders; longest UI-thread gap %.0f ms\n",
                millis(Clock::now() - started), model.session().notes().size(), model.session().reminders().size(), gaps.longestMillis());
    if (!loaded) {
        std::printf("the first load did not finish within 2 minutes\n");
        return 1;
    }

    // What the machine alone does to a 1 ms timer, for as long as the refreshes will take.
    const auto idle = std::chrono::milliseconds(3000);
    gaps.reset();
    pauseEvents(idle);
    std::printf("idle UI thread: longest gap %.0f ms over %.0f ms\n", gaps.longestMillis(), millis(idle));
    // The same beside one thread spinning, as the refresh worker does.
    {
        std::atomic<bool> spin{true};
        std::thread busy([&spin] {
            while (spin) {
            }
        });
        gaps.reset();
        pauseEvents(idle);
        spin = false;
        busy.join();
    }
    std::printf("idle UI thread beside a busy thread: longest gap %.0f ms over %.0f ms\n", gaps.longestMillis(),
                millis(idle));

    std::vector<double> refreshes;
    gaps.reset();
    runUntil(
        [&](std::function<void()> finished) {
            auto next = std::make_shared<std::function<void()>>();
            *next = [&, next, finished] {
                if (static_cast<int>(refreshes.size()) == kRefreshes) {
                    finished();
                    return;
                }
                const auto begun = Clock::now();
                model.session().refresh([&, next, begun] {
                    refreshes.push_back(millis(Clock::now() - begun));
                    // The next one starts from the event loop, as a timer's would.
                    QTimer::singleShot(0, [next] { (*next)(); });
                });
            };
            (*next)();
        },
        std::chrono::minutes(5));
    const double stall = gaps.longestMillis();
    std::printf("%zu refreshes one after another, nothing changed: min %.1f ms, median %.1f ms, longest %.1f ms\n",
                refreshes.size(), shortest(refreshes), median(refreshes), longest(refreshes));
    std::printf("longest UI-thread stall during them: %.0f ms (goal < 50 ms); gaps of 50 ms or more: %d\n", stall,
                gaps.overCount());

    // A refresh after one note changed, as the assistant's bridge or another
    // window changes one: the note is written again (new inode, new time).
    {
        std::vector<double> afterChange;
        const std::string relative = std::string(BusinessStore::kInbox) + "notes/" + saved.back() + ".json";
        for (int i = 0; i < kRefreshes; ++i) {
            // The watcher's own refresh of the previous change is over by then.
            pauseEvents(std::chrono::milliseconds(600));
            Record note = writer.read(relative, 1 << 24);
            note["LastError"] = "第 " + std::to_string(i) + " 次";
            writer.write(relative, note);
            runUntil(
                [&](std::function<void()> finished) {
                    const auto begun = Clock::now();
                    model.session().refresh([&, begun, finished] {
                        afterChange.push_back(millis(Clock::now() - begun));
                        finished();
                    });
                },
                std::chrono::minutes(1));
        }
        std::printf("%zu refreshes after one note changed: min %.1f ms, median %.1f ms, longest %.1f ms (goal <= 50 ms)\n",
                    afterChange.size(), shortest(afterChange), median(afterChange), longest(afterChange));
    }

    // The window refreshes every 5 seconds; the watcher refreshes on changes.
    QTimer window;
    window.setInterval(5000);
    QObject::connect(&window, &QTimer::timeout, [&model] { model.session().refresh(); });
    window.start();

    std::vector<double> latencies;
    std::vector<double> writes;
    int missed = 0;
    for (int i = 0; i < kProposals; ++i) {
        // Different moments against the refreshes already running.
        pauseEvents(std::chrono::milliseconds(200 + (i * 370) % 1500));
        const std::string id = saved[static_cast<std::size_t>(i)];
        std::atomic<bool> written{false};
        Clock::time_point writtenAt;
        Clock::time_point seenAt;
        std::string failure;
        std::thread assistant;
        const bool seen = runUntil(
            [&](std::function<void()> finished) {
                auto check = [&model, &id, &seenAt, finished] {
                    const CustomerNote* note = findNote(model, id);
                    if (note && note->Status == "proposed" && seenAt == Clock::time_point{}) {
                        seenAt = Clock::now();
                        finished();
                    }
                };
                QObject::connect(&model.session(), &WorkspaceSession::notesChanged, &application, check);
                assistant = std::thread([&, i] {
                    const auto begun = Clock::now();
                    try {
                        writer.propose(id, 1, proposals[static_cast<std::size_t>(i)]);
                    } catch (const std::exception& error) {
                        failure = error.what();
                    }
                    writtenAt = Clock::now();
                    writes.push_back(millis(writtenAt - begun));
                    written = true;
                });
            },
            std::chrono::seconds(15));
        assistant.join();
        QObject::disconnect(&model.session(), &WorkspaceSession::notesChanged, &application, nullptr);
        if (!failure.empty()) {
            std::printf("propose failed: %s\n", failure.c_str());
            return 1;
        }
        if (!seen || !written) {
            ++missed;
            continue;
        }
        // The row can only follow the write; a negative figure would be a clock
        // read late on the writing thread, so it counts as immediate.
        latencies.push_back(std::max(0.0, millis(seenAt - writtenAt)));
    }
    window.stop();
    std::printf("propose() on the writing thread: median %.0f ms, longest %.0f ms\n", median(writes), longest(writes));
    std::printf("proposal written to \"proposed\" row, %zu runs: median %.0f ms, longest %.0f ms (goal < 1000 ms)\n",
                latencies.size(), median(latencies), longest(latencies));
    if (missed > 0) {
        std::printf("%d proposals did not show within 15 s\n", missed);
    }
    for (const auto& [text, count] : messages) {
        std::printf("status line shown %d times: %s\n", count, text.empty() ? "(cleared)" : text.c_str());
    }
    std::fflush(nullptr);
    return 0;
}
