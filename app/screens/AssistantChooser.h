#pragma once

#include <QDialog>

class QVBoxLayout;
class QCheckBox;
class QLabel;

namespace corvantile {

class AssistantSetup;

// "连接助手": the assistants found on this machine first ("已安装"), the
// others greyed with one line on how to install them, and "其他 MCP
// 助手（复制连接配置）". One press connects the chosen one. The "后台整理"
// switch shows for an assistant that can work without a window.
class AssistantChooser : public QDialog {
    Q_OBJECT
public:
    AssistantChooser(AssistantSetup& setup, QWidget* parent);

    // Shows the chooser for `setup` over `parent` and waits for it.
    static void ask(AssistantSetup& setup, QWidget* parent);

private:
    void rebuild();
    void addChoice(const struct AssistantChoice& choice);

    AssistantSetup& m_setup;
    QVBoxLayout* m_rows = nullptr;
    QCheckBox* m_background = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_backgroundHint = nullptr;
};

} // namespace corvantile
