/*
 * Defines the customer workspace's user-facing sentences as inline constexpr string constants, so
 * every file that includes this header refers to one shared definition of each text.
 */
#pragma once

// The customer workspace's user-facing sentences.
namespace corvantile::messages {

inline constexpr const char* kNotAWorkspace = "请选择已有的具体客户工作区";
inline constexpr const char* kTooManyNotes = "动态较多，请先整理";
inline constexpr const char* kNoteFormat = "动态格式需要检查";
inline constexpr const char* kNoteText = "请输入新的变化，最多12000字";
inline constexpr const char* kNoteFieldMissing = "动态记录缺少字段或字段类型不正确";
inline constexpr const char* kWorkspaceExists = "资料位置已存在，请重新选择";
inline constexpr const char* kTemplateHasLink = "模板包含链接，已停止";

} // namespace corvantile::messages
