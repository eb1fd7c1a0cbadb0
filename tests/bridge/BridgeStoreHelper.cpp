// Plays the desktop application's part in the assistant tests: makes the
// fixture workspace, approves decision requests through the store, and
// configures and checks the assistant connection for the home folder in $HOME.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "core/assistant/AssistantConnection.h"
#include "core/business/BusinessStore.h"
#include "core/business/SearchIndex.h"
#include "tests/assistant/WorkspaceFixture.h"

using namespace corvantile;

int main(int argc, char** argv)
{
    try {
        const std::string command = argc > 1 ? argv[1] : "";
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
        if (command == "approve" && argc == 5) {
            BusinessStore store(argv[2]);
            store.decide(argv[3], std::stoll(argv[4]), "approve", "同意，请准备报价单草稿。");
            return 0;
        }
        if (command == "index" && argc == 4) {
            BusinessStore store(argv[3]);
            SearchIndex index(LocalStore(argv[2]), store.workspace());
            index.update(store);
            return 0;
        }
        const char* home = std::getenv("HOME");
        if (command == "configure" && argc == 5 && home) {
            AssistantConnection connection(LocalStore(argv[2]), home);
            std::cout << connection.configure(argv[3], argv[4], false) << "\n";
            return 0;
        }
        if (command == "responded" && argc == 4 && home) {
            AssistantConnection connection(LocalStore(argv[2]), home);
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
