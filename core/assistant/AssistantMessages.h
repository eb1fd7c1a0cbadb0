#pragma once

// The assistant bridge's user-facing sentences and protocol texts, kept together
// so they can be read in one place and tests compare them exactly.
#include <string>

namespace corvantile::messages {

// Command line and framing of the bridge program.
inline constexpr const char* kBadArguments = "连接参数无效";
inline constexpr const char* kRequestTooLarge = "请求过大";
inline constexpr const char* kParseFailed = "JSON解析失败";

// JSON-RPC errors of the MCP session.
inline constexpr const char* kBadJSONRPCVersion = "JSON-RPC版本无效";
inline constexpr const char* kNotInitialized = "请先初始化连接";
inline constexpr const char* kUnsupportedMethod = "不支持的方法";
inline constexpr const char* kUnknownTool = "工具不存在";
inline constexpr const char* kInternalError = "内部错误";

// Argument validation.
inline constexpr const char* kExpectedObject = "参数应为对象";
inline constexpr const char* kMembersMismatch = "参数缺少字段或包含未支持字段";
inline constexpr const char* kExpectedText = "参数应为文本";
inline constexpr const char* kTextTooLong = "文本过长";
inline constexpr const char* kBadEnum = "枚举值无效";
inline constexpr const char* kBadRevision = "参数应为有效修订号";
inline constexpr const char* kBadList = "列表格式无效";
inline constexpr const char* kUnsupportedSchema = "不支持的参数格式";

// Assistant connection.
inline constexpr const char* kBridgeIncomplete = "本地连接程序不完整";
inline constexpr const char* kConfigFormat = "助手配置格式需要检查，未作修改";
inline constexpr const char* kForeignEntry = "已有Corvantile连接不属于本次安装。请确认备份并替换；其他连接不会改动。";
inline constexpr const char* kConfigChanged = "助手配置刚被修改，请重试，不会覆盖";
// A command-line assistant refused its own configuration command; its words follow.
inline const std::string kClientRefused = "助手没有接受连接配置：";
inline constexpr const char* kClientEntryDiffers = "助手保存的连接与写入的不一致，请重试";

// Compatibility skill installation.
inline constexpr const char* kSkillPayloadIncomplete = "兼容技能载荷不完整";
inline constexpr const char* kSkillPayloadCorrupt = "技能载荷校验失败";
inline constexpr const char* kSkillCustomized = "同名技能有自定义内容。请确认备份迁移，原技能不会删除。";
inline constexpr const char* kSkillStagingIncomplete = "技能准备未完成";
inline constexpr const char* kSkillChanged = "已有技能刚发生变化，未迁移";
inline constexpr const char* kSkillBackupChanged = "备份内容变化，请检查保留的备份";
inline constexpr const char* kSkillUnreadable = "无法读取技能目录";
inline constexpr const char* kSkillTooManyFiles = "技能目录内容较多，请先整理";
inline constexpr const char* kSkillHasLink = "已有技能包含链接，未覆盖";

} // namespace corvantile::messages
