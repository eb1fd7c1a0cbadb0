#pragma once

#include <QString>

// The texts of choosing, connecting and starting an assistant, together so they
// can be read and compared in one place.
namespace corvantile::texts {

inline const QString kInstalled = QStringLiteral("已安装");
inline const QString kOtherAssistant = QStringLiteral("其他 MCP 助手（复制连接配置）");
inline const QString kNoneInstalled = QStringLiteral(
    "这台电脑上还没有找到支持的助手。可以先安装下面任意一个，或复制连接配置粘贴到你使用的 MCP 助手。");
inline const QString kSkillPlace = QStringLiteral("兼容技能装在：");
inline const QString kNoSkill = QStringLiteral("这个助手没有技能机制，不安装兼容技能。");
inline const QString kBackgroundSwitch = QStringLiteral("后台整理");
inline const QString kBackgroundHint
    = QStringLiteral("不打开终端，助手在后台只用 Corvantile 的工具整理，不能运行命令或改文件。");

// Connecting (the assistant's name goes first).
inline const QString kConnectedTo = QStringLiteral(" 已连接到当前工作区。交给助手时会直接启动它；这里会显示助手真实响应状态。");
inline const QString kNotInstalled = QStringLiteral(" 没有安装。安装方法：");
// "取消" on the question where WorkBuddy is: nothing was written.
inline const QString kNothingWritten = QStringLiteral("已取消，没有写入任何助手配置。");
inline const QString kPreviousKept = QStringLiteral("；原助手里的 Corvantile 连接没能移除：");

// Hand-off.
inline const QString kStartedInTerminal
    = QStringLiteral(" 已在终端启动，交接说明是它的第一条消息。收到方案或结果后，回Corvantile核对。");
inline const QString kNoTerminal = QStringLiteral("没有找到终端程序，请安装一个终端（例如 xterm）后再试。");
inline const QString kTerminalFailed = QStringLiteral("终端没有启动：");
inline const QString kStartedInBackground = QStringLiteral(" 正在后台整理，完成后方案会出现在这里。");
inline const QString kAssistantWorking = QStringLiteral("助手整理中…");
inline const QString kStopRun = QStringLiteral("停止助手整理");
inline const QString kOpenRunLog = QStringLiteral("查看助手日志");
inline const QString kRunStopped = QStringLiteral("已停止助手整理，动态保持已保存。");
inline const QString kRunFailedToStart = QStringLiteral("助手没有启动：");

// How a background run ended without a result; the client's own words follow.
inline const QString kNoProposal = QStringLiteral("助手已结束，但没有提交归档方案");
inline const QString kNoDecisionResult = QStringLiteral("助手已结束，但工单没有变化");
inline const QString kNotSignedIn = QStringLiteral("助手还没有登录，请先在终端运行它并登录。助手的原话：");
inline const QString kOutOfQuota = QStringLiteral("助手的额度已用完或请求过多，请稍后再试。助手的原话：");
inline const QString kNoNetwork = QStringLiteral("助手连不上它的服务，请检查网络。助手的原话：");
inline const QString kClientSaid = QStringLiteral("。助手的原话：");

} // namespace corvantile::texts
