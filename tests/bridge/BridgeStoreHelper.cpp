// Plays the desktop application's part in the assistant tests: makes the
// fixture workspace, approves decision requests through the store, and
// configures and checks the assistant connection for the home folder in $HOME.

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "core/assistant/AssistantConnection.h"
#include "core/business/BusinessStore.h"
#include "core/foundation/Digest.h"
#include "core/business/SearchIndex.h"
#include "tests/assistant/WorkspaceFixture.h"

using namespace corvantile;

// Dispatches on argv[1] together with the exact argument count. Each command prints at most one
// line on standard output for the test to parse and returns 0. An unknown command or a wrong count
// prints a usage line and returns 2. Any exception thrown by the store, the index or the
// connection prints its message and returns 1.
int main(int argc, char** argv)
{
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        // Builds two customers, one with profile and log text and one with the defaults, then adds
        // one note. It prints the note identifier, the store's workspace, and the identifier that
        // testing::customerID gives for the first customer's folder, written with a backslash
        // separator.
        if (command == "workspace" && argc == 3) {
            const std::filesystem::path root = argv[2];
            testing::writeCustomer(root, "客户/Acme Trading", "# 客户档案\n主营：不锈钢水槽，德国汉堡。\n", "# 开发日志\n2025-01-02 首次询价。\n");
            testing::writeCustomer(root, "客户/Borealis");
            BusinessStore store(root);
            Record note = store.add("Acme 今天来信，想要 200 台水槽的报价，下周一前回复。");
            std::cout << jsonData(Json{{"noteId", note["Id"]}, {"workspace", store.workspace()},
                             {"customerId", testing::customerID("客户\\Acme Trading")}})
                      << "\n";
            return 0;
        }
        // argv[3] is passed to decide as it is; argv[4] is parsed as a 64-bit integer, and
        // std::stoll throwing on a non-number ends in exit code 1.
        if (command == "approve" && argc == 5) {
            BusinessStore store(argv[2]);
            store.decide(argv[3], std::stoll(argv[4]), "approve", "同意，请准备报价单草稿。");
            return 0;
        }
        if (command == "crowded" && argc == 4) {
            // A workspace past the listing limit: mostly settled notes (rejected
            // or undone last year) and a few pending ones; prints the pending
            // identifiers and one settled one, last.
            const std::filesystem::path root = argv[2];
            // Number of note files to write; a non-numeric argument throws and exits with 1.
            const int total = std::stoi(argv[3]);
            BusinessStore store(root);
            std::filesystem::create_directories(root / ".corvantile/customer-inbox/notes");
            Json pending = Json::array();
            std::string settled;
            for (int i = 0; i < total; ++i) {
                const std::string id = uuid();
                // Every 350th note counting from index 0 is pending. A total of 1000 gives pending
                // indices 0, 350 and 700 and leaves the rest settled. Settled notes alternate
                // between rejected (odd i) and undone (even i), and only they carry the older
                // timestamp and feedback.
                const bool open = i % 350 == 0;
                const std::string status = open ? "saved" : i % 2 ? "rejected" : "undone";
                const std::string when = open ? "2026-01-02T03:04:05.000Z" : "2025-03-04T05:06:07.000Z";
                Record note = {{"Schema", 1}, {"Revision", 1}, {"Id", id}, {"Text", "动态 " + std::to_string(i)},
                    {"Status", status}, {"CreatedAt", when}, {"UpdatedAt", when}, {"Clarification", ""},
                    {"LastError", ""}, {"DecisionFeedback", open ? "" : "不需要"}, {"Proposal", nullptr},
                    {"Receipt", nullptr}};
                // Written as the store writes records, without a fresh `UpdatedAt`
                // and without synchronising each file: only the test reads them.
                std::ofstream(root / ".corvantile/customer-inbox/notes" / (id + ".json"), std::ios::binary)
                    << jsonData(note);
                // settled keeps the identifier of the last settled note written. It stays empty
                // when every note is pending, as with a total of 1.
                if (open) {
                    pending.push_back(id);
                } else {
                    settled = id;
                }
            }
            std::cout << jsonData(Json{{"workspace", store.workspace()}, {"pending", pending}, {"settled", settled}})
                      << "\n";
            return 0;
        }
        if (command == "settle" && argc == 3) {
            BusinessStore store(argv[2]);
            // Prints the summary that summaryText makes of whatever settle returns.
            std::cout << BusinessStore::summaryText(store.settle()) << "\n";
            return 0;
        }
        // The argument order is data folder, then workspace, the same as for configure and
        // responded.
        if (command == "index" && argc == 4) {
            BusinessStore store(argv[3]);
            SearchIndex index(LocalStore(argv[2]), store.workspace());
            index.update(store);
            return 0;
        }
        // The last two commands also need HOME; without it they fall through to the usage message.
        const char* home = std::getenv("HOME");
        if (command == "configure" && argc == 5 && home) {
            AssistantConnection connection(LocalStore(argv[2]), home);
            // configure receives the workspace, the bridge argument and false, and its result is
            // printed as returned.
            std::cout << connection.configure(argv[3], argv[4], false) << "\n";
            return 0;
        }
        if (command == "responded" && argc == 4 && home) {
            AssistantConnection connection(LocalStore(argv[2]), home);
            // Prints true or false for the workspace given in argv[3].
            std::cout << (connection.responded(BusinessStore(argv[3])) ? "true" : "false") << "\n";
            return 0;
        }
        std::cerr << "usage: bridge_store_helper workspace <dir> | approve <dir> <ticket> <revision> | configure <data> <dir> <bridge>"
                     " | responded <data> <dir> | index <data> <dir>\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
