// corvantile-demo <demo-folder> <template-folder>
// Creates a workspace from the template inside the demo folder the first time,
// with one sample inbox note, and prints its location on standard output. Later
// runs reuse it. The notes it holds are listed on standard error.
#include <exception>
#include <fstream>
#include <iostream>

#include "core/foundation/Text.h"
#include "core/workspace/CustomerWorkspace.h"
#include "core/workspace/WorkspaceSetup.h"

namespace fs = std::filesystem;
using namespace corvantile;

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: corvantile-demo <demo-folder> <template-folder>\n";
        return 2;
    }
    try {
        fs::path demo = argv[1];
        fs::create_directories(demo);
        fs::path marker = demo / "workspace-path.txt";
        fs::path workspacePath;
        std::string remembered;
        if (std::ifstream in(marker); in) {
            std::getline(in, remembered);
        }
        if (remembered.empty() || !fs::is_directory(remembered)) {
            workspacePath = WorkspaceSetup::create(demo, argv[2]);
            CustomerWorkspace(workspacePath)
                .save("Keller 的 Anna Richter 今天来邮件：5 件样品尺寸全部合格，硬度有一件偏低（HRC 27，要求 28-32），"
                      "希望我们解释原因并在 12 月 20 日前补寄 2 件。Thomas 说如果补样没问题，一月可以下第一批 2000 件。");
            std::ofstream(marker) << workspacePath.string() << "\n";
        } else {
            workspacePath = remembered;
        }
        CustomerWorkspace workspace(workspacePath);
        std::cerr << "演示工作区：" << workspace.store().root().string() << "\n";
        for (const auto& note : workspace.notes()) {
            std::cerr << "  [" << statusLabel(note.Status) << "] " << note.UpdatedAt << "  " << note.Text << "\n";
        }
        std::cout << workspace.store().root().string() << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
