/*
 * Holds the model's fixed Chinese user-facing texts as inline QString constants, so every file
 * that includes this header shares one definition of each. Most are whole messages. A few begin
 * with a space so they can follow another sentence, and some carry a %1 for QString::arg to fill
 * in. Several come as a set for one dialog: a title or question, an explanatory text, and the
 * labels of its buttons.
 */
#pragma once

#include <QString>

// The model's fixed user-facing texts.
namespace corvantile::texts {

// Close in wording to kNoAssistantConnection but a separate constant; changing one leaves the
// other as it is.
inline const QString kNotConnected = QStringLiteral("尚未连接助手");
inline const QString kSignIn = QStringLiteral("登录 / 注册");
inline const QString kBuiltInProducts = QStringLiteral("显示内置产品");
inline const QString kWorking = QStringLiteral("正在处理…");
inline const QString kResponded = QStringLiteral("助手连接已响应");
inline const QString kAwaitingAssistant = QStringLiteral("连接待助手加载");
inline const QString kProductsOffline = QStringLiteral("离线或暂未取得更新，继续使用已校验的产品");
inline const QString kUpdateAvailable = QStringLiteral("有新版本可用，前往产品中心查看。");
// The leading space lets it stand directly after a name or version shown before it.
inline const QString kUpToDateSuffix = QStringLiteral(" 已是最新版");

// Products page, application update and account page.
inline const QString kProductsNotReady = QStringLiteral("产品资源未准备好");
inline const QString kProductServiceNotReady = QStringLiteral("产品服务未准备好");
inline const QString kCatalogChecked = QStringLiteral("产品目录已核对，当前显示最新受信版本");
// Tells the user that the checked package is prepared and the instruction copied, and that they
// still have to paste it in a new assistant task to finish the import.
inline const QString kPackagePrepared
    = QStringLiteral("原包已校验并准备，指令已复制。请在 WorkBuddy 新任务粘贴发送并确认导入。");
// Begins with a space, so it reads as a continuation when placed after another sentence; it says
// the original package and instruction are still kept.
inline const QString kWorkBuddyMissing
    = QStringLiteral(" 未在常见位置找到 WorkBuddy，请手动打开助手；原包和指令仍已保留。");
// %1 is the name under which the file that failed its checksum was kept; like the line above, it
// begins with a space.
inline const QString kDamagedKept = QStringLiteral(" 原有文件与校验值不符，已保留为 %1。");
inline const QString kUpdatePrepared = QStringLiteral("更新已准备，点击“重启并更新”完成安装");
// %1 follows a full-width colon and carries the reason the updater could not start.
inline const QString kInstallerNotStarted = QStringLiteral("无法启动更新程序：%1");
inline const QString kCodeRequested = QStringLiteral("验证码已请求，请检查邮箱");
// Says that the credentials are held by the system keychain.
inline const QString kSignedIn = QStringLiteral("已登录，凭据由系统钥匙串保存");
inline const QString kSignedOut = QStringLiteral("已退出本机账号");
inline const QString kWebsiteOpened = QStringLiteral("已请求打开官网账户");

// Workspace and assistant setup, workbench.
inline const QString kNewWorkspaceTitle = QStringLiteral("新建完整工作区");
inline const QString kNewWorkspacePanel = QStringLiteral("选择资料的上级目录。将新建独立工作区，已有文件不会被覆盖。");
inline const QString kWorkspaceReady = QStringLiteral("完整工作区已准备好。可以从一个客户开始使用。");
inline const QString kChooseWorkspaceTitle = QStringLiteral("选择已有工作区");
inline const QString kChooseWorkspacePanel = QStringLiteral("选择已有客户工作区；不会自动覆盖或重新初始化客户资料。");
inline const QString kChoose = QStringLiteral("选择");
inline const QString kWorkspaceChosen = QStringLiteral("已选择工作区");
// A question, answered by the two labels that follow: use the folder anyway, or choose again.
inline const QString kNoCustomersTitle = QStringLiteral("这个文件夹里没有找到客户资料。仍然使用它作为工作区？");
inline const QString kUseAnyway = QStringLiteral("仍然使用");
inline const QString kChooseAgain = QStringLiteral("重新选择");
inline const QString kSkillNotReady = QStringLiteral("技能资源未准备好");
// Question, explanation and button label for the skill backup dialog; the text promises that
// customer data and other skills are not deleted.
inline const QString kSkillBackupTitle = QStringLiteral("保留旧技能备份并安装当前版本？");
inline const QString kSkillBackupText = QStringLiteral("原目录将完整备份到技能仓库之外，不会删除客户资料或其他技能。");
inline const QString kSkillBackupButton = QStringLiteral("备份并安装");
inline const QString kCancel = QStringLiteral("取消");
inline const QString kSkillCancelled = QStringLiteral("已取消技能安装，原技能保留");
// Three different wordings for a missing workspace, used for connecting, saving and sending
// respectively.
inline const QString kConnectionNeedsWorkspace = QStringLiteral("请先创建或选择工作区");
// Question, explanation and button for switching the assistant connection; the text says the old
// configuration is backed up and other connections stay unchanged.
inline const QString kSwitchConnectionTitle = QStringLiteral("切换 Corvantile 客户动态连接？");
inline const QString kSwitchConnectionText = QStringLiteral("将备份原配置，并把Corvantile连接切换到当前工作区。其他连接保持原样。");
inline const QString kSwitchConnectionButton = QStringLiteral("备份并切换");
inline const QString kConnectionCancelled = QStringLiteral("已取消，原配置保留");
inline const QString kConnectionReady = QStringLiteral(
    "连接已准备。首次请在WorkBuddy的连接器中启用并信任Corvantile；已打开的旧连接可能需要重新加载。这里会显示助手真实响应状态。");
inline const QString kChooseWorkBuddy = QStringLiteral("选择已安装的 WorkBuddy 应用");
inline const QString kWorkBuddyNotFoundTitle = QStringLiteral("未找到 WorkBuddy");
inline const QString kWorkBuddyNotFoundText = QStringLiteral(
    "正在运行的程序、应用目录和桌面应用列表里都没有 WorkBuddy。可以手动选择它的位置；使用其他支持 MCP 的助手时，可以复制连接配置。");
inline const QString kChooseManually = QStringLiteral("手动选择…");
inline const QString kCopyConnection = QStringLiteral("复制连接配置");
// Differs from kConnectionReady in saying that the assistant was not opened and must be opened by
// hand.
inline const QString kConnectionReadyNotOpened = QStringLiteral(
    "连接已准备，但没有打开 WorkBuddy。请手动打开助手，首次在连接器中启用并信任Corvantile。这里会显示助手真实响应状态。");
inline const QString kSaveNeedsWorkspace = QStringLiteral("请先选择客户工作区");
inline const QString kSendNeedsWorkspace = QStringLiteral("请先准备工作区");
inline const QString kSavedLocally = QStringLiteral(
    "已保存到本地，原话保留。点击“交给助手整理”，在 WorkBuddy 粘贴并发送；收到方案后回这里确认。");
inline const QString kNoteSaved = QStringLiteral("动态已保存。");
// The workspace folder is gone while the program runs; %1 its path.
inline const QString kWorkspaceMissing = QStringLiteral("工作区文件夹不见了：%1");
// A note file the work list leaves out: why, then its path; then how many more.
inline const QString kUnreadableRecord = QStringLiteral("%1：%2");
inline const QString kMoreUnreadable = QStringLiteral("（另有 %1 个文件无法读取）");
inline const QString kConnectionCopied = QStringLiteral("连接配置已复制，可粘贴到任何支持 MCP 的助手。");
// Differs from kInstructionCopied only in saying that opening the assistant was already requested;
// both ask for a Ctrl+V paste in a new task.
inline const QString kHandedOff = QStringLiteral(
    "指令已复制，已请求打开WorkBuddy。请在新任务按Ctrl+V粘贴并发送；收到方案或结果后，回Corvantile核对。");
inline const QString kInstructionCopied = QStringLiteral(
    "指令已复制。请打开助手，在新任务按Ctrl+V粘贴并发送；收到方案或结果后，回Corvantile核对。");
inline const QString kNoAssistantConnection = QStringLiteral("未连接助手");

} // namespace corvantile::texts
