#pragma once

// The foundations' user-facing sentences, kept in one place so that they can be
// read together and tests can compare them exactly.
namespace corvantile::messages {

inline constexpr const char* kRecordFormat = "记录格式不正确";
inline constexpr const char* kTextRefused = "内容为空、过长或包含不支持的字符";
inline constexpr const char* kBadID = "记录编号不正确";

inline constexpr const char* kPathUnsupported = "文件位置不受支持";
inline constexpr const char* kPathHasLink = "文件位置含链接，请重新选择资料位置";
inline constexpr const char* kSameNameFile = "资料路径中存在同名文件";
inline constexpr const char* kFileTooLarge = "文件过大，请先整理";
inline constexpr const char* kSaveIncomplete = "文件保存未完成，原件已保留";
inline constexpr const char* kPreserveDiffers = "已有文件有改动，已保留原文件。请核对或备份后再继续。";
// Another program still holds a customer file open for writing: writing now could lose what it writes later.
inline constexpr const char* kFileInUse = "客户文件正被其他程序使用，已停止写入，请关闭后重试";
// Followed by the relative name of the kept copy.
inline constexpr const char* kConflictKept = "文件被其他程序同时修改，已停止写入，另一份内容已另存为：";
// A file read for copying was replaced under its name on every try.
inline constexpr const char* kFileReplaced = "文件正被其他程序替换，请稍后重试";

} // namespace corvantile::messages
