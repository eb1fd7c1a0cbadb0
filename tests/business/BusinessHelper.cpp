// A second process for the business store tests: holds locks, runs operations
// and stops itself at chosen steps, so tests can prove behaviour across real
// processes and after hard kills.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>

#include <unistd.h>

#include "core/business/BusinessStore.h"
#include "core/foundation/Digest.h"
#include "core/foundation/FaultPoint.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Text.h"

using namespace corvantile;

namespace {

long g_killAt = -1;
long g_steps = 0;
// `--pause <step> <folder>`: at the first step of that name, write <folder>/paused
// and wait for <folder>/go; `--kill <step>`: die at the first step of that name.
std::string g_pauseAt;
std::string g_pauseFolder;
std::string g_killAtName;

void announce(const std::string& file)
{
    std::ofstream(file) << "ready";
}

void onStep(std::string_view step)
{
    // A read changes nothing: no boundary worth a kill, and counting reads
    // would shift the number of every step after them.
    const bool counted = !step.starts_with("read.");
    g_steps += counted ? 1 : 0;
    if (counted && g_killAt > 0 && g_steps == g_killAt) {
        ::raise(SIGKILL);
    }
    if (!g_pauseAt.empty() && step == g_pauseAt) {
        g_pauseAt.clear();
        announce(g_pauseFolder + "/paused");
        for (int i = 0; i < 60000 && ::access((g_pauseFolder + "/go").c_str(), F_OK) != 0; ++i) {
            ::usleep(1000);
        }
    }
    if (!g_killAtName.empty() && step == g_killAtName) {
        ::raise(SIGKILL);
    }
}

int run(int argc, char** argv)
{
    while (argc > 3 && argv[1][0] == '-') {
        const std::string option = argv[1];
        if (option == "--pause" && argc > 4) {
            g_pauseAt = argv[2];
            g_pauseFolder = argv[3];
            argv += 3;
            argc -= 3;
        } else if (option == "--kill") {
            g_killAtName = argv[2];
            argv += 2;
            argc -= 2;
        } else {
            break;
        }
    }
    setFaultHook(onStep);
    const std::string command = argv[1];
    const std::string workspace = argv[2];
    BusinessStore store(workspace);
    if (command == "hold" && argc == 5) {
        std::string prefix = std::string(argv[3]) == "inbox" ? BusinessStore::kInbox : BusinessStore::kDecisions;
        store.locked(prefix, [&] {
            announce(argv[4]);
            for (;;) {
                ::pause();
            }
        });
        return 0;
    }
    if (command == "add" && argc == 4) {
        store.add(argv[3]);
        return 0;
    }
    if (command == "submit" && argc == 4) {
        store.submitDecision(Json::parse(argv[3]));
        return 0;
    }
    if (command == "propose" && argc == 4) {
        // A proposed note with one event for the customer folder named; prints
        // the note and proposal identifiers.
        std::string folder = argv[3];
        Record context = store.context(sha256(lowercased(folder)).substr(0, 24));
        Record event = {{"CustomerId", context["Customer"]["Id"]}, {"ContextVersion", context["ContextVersion"]},
            {"Summary", "客户询价"}, {"Source", "电话"}, {"Facts", Json::array()}, {"Judgments", Json::array()},
            {"TeamOpinions", Json::array()}, {"OpenQuestions", Json::array()}};
        Record note = store.add("客户来电");
        note = store.propose(note["Id"], 1,
            Record{{"Summary", "整理"}, {"Questions", Json::array()}, {"Events", Json::array({event})}});
        std::cout << note["Id"].get<std::string>() << " " << note["Proposal"]["Id"].get<std::string>() << "\n";
        return 0;
    }
    if (command == "settle" && argc == 4) {
        // Dies at the Nth step of the run (0: runs to the end) and prints how
        // many steps it took.
        g_killAt = std::atol(argv[3]);
        auto summary = store.settle();
        std::cout << "steps " << g_steps << " moved " << summary.moved << "\n";
        return 0;
    }
    if (command == "recover" && argc == 3) {
        store.recover();
        return 0;
    }
    if ((command == "apply" || command == "undo") && argc == 6) {
        // Steps are counted from the first file operation of the transaction,
        // so step N is the same boundary in every run.
        g_killAt = std::atol(argv[5]);
        if (g_killAt <= 0) {
            // Tells a test that kills after a random delay when the work starts.
            std::cout << "go" << std::endl;
        }
        if (command == "apply") {
            store.apply(argv[3], argv[4]);
        } else {
            store.undo(argv[3]);
        }
        std::cout << "steps " << g_steps << "\n";
        return 0;
    }
    if ((command == "split" || command == "unsplit") && argc == 5) {
        // split <workspace> <customer id> <step>, unsplit <workspace> <receipt id> <step>:
        // steps are counted from the start of the operation itself.
        if (command == "split") {
            const std::string version = BusinessStore::volumesVersion(store.previewVolumes(argv[3]));
            g_steps = 0;
            g_killAt = std::atol(argv[4]);
            std::cout << store.splitVolumes(argv[3], version)["Id"].get<std::string>() << "\n";
        } else {
            g_killAt = std::atol(argv[4]);
            store.undoVolumes(argv[3]);
        }
        std::cout << "steps " << g_steps << "\n";
        return 0;
    }
    if (command == "stress" && argc == 5) {
        std::mt19937 random(static_cast<unsigned>(std::atoi(argv[3])));
        const int count = std::atoi(argv[4]);
        for (int i = 0; i < count; ++i) {
            try {
                switch (random() % 6) {
                case 0:
                case 1: store.add("动态 " + std::to_string(i)); break;
                case 2: {
                    auto list = store.notes();
                    if (!list.empty()) {
                        const Record& note = list[random() % list.size()];
                        store.clarify(note["Id"], "补充 " + std::to_string(i));
                    }
                    break;
                }
                case 3: {
                    auto list = store.notes();
                    if (!list.empty()) {
                        const Record& note = list[random() % list.size()];
                        Record proposal = {{"Summary", "整理"}, {"Questions", Json::array({"哪个客户？"})},
                            {"Events", Json::array()}};
                        store.propose(note["Id"], integer(note, "Revision"), proposal);
                    }
                    break;
                }
                case 4: store.recover(); break;
                default: {
                    auto list = store.tickets();
                    (void)list;
                    store.notes();
                    break;
                }
                }
            } catch (const NativeError& error) {
                std::cout << error.what() << "\n";
            }
        }
        return 0;
    }
    if (command == "rename" && argc == 5) {
        // Renames one name below the workspace over another, as an outside program would.
        if (std::rename((workspace + "/" + argv[3]).c_str(), (workspace + "/" + argv[4]).c_str()) != 0) {
            std::cout << "rename failed\n";
            return 1;
        }
        return 0;
    }
    if (command == "save" && argc == 6) {
        // Saves a file below the workspace as an editor does: rewritten in place
        // ("in-place") or written beside it and renamed over it ("rename").
        const std::string file = workspace + "/" + argv[3];
        const std::string style = argv[5];
        const std::string target = style == "rename" ? file + ".editor-save" : file;
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << argv[4];
        out.close();
        if (!out || (style == "rename" && std::rename(target.c_str(), file.c_str()) != 0)) {
            std::cout << "save failed\n";
            return 1;
        }
        return 0;
    }
    std::cerr << "usage: business_helper <command> <workspace> ...\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: business_helper <command> <workspace> ...\n";
        return 2;
    }
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cout << error.what() << "\n";
        return 1;
    }
}
