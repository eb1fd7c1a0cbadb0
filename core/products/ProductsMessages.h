/*
 * Gathers the user-facing sentences shared by the catalogue, product and update code as named
 * constants, grouped by the code that raises them, so tests can compare the texts exactly.
 */
#pragma once

// The user-facing sentences of the catalogue, product and update code, kept in
// one place so that they can be read together and tests compare them exactly.
namespace corvantile::messages {

// Key file.
inline constexpr const char* kKeyIncomplete = "产品目录公钥不完整";
inline constexpr const char* kKeyUnreadable = "无法读取目录公钥";

// General signed envelopes (release manifests).
inline constexpr const char* kEnvelopeTooLarge = "签名说明过大";
inline constexpr const char* kEnvelopeFormat = "签名格式无效";
inline constexpr const char* kEnvelopeSignature = "发布签名不正确";

// Product catalogue.
inline constexpr const char* kCatalogTooLarge = "产品目录过大";
inline constexpr const char* kCatalogEnvelopeFormat = "产品签名格式无效";
inline constexpr const char* kCatalogSignature = "产品目录签名不正确";
inline constexpr const char* kCatalogFormat = "产品目录格式无效";
inline constexpr const char* kCatalogIdentity = "产品目录身份无效";
inline constexpr const char* kCatalogDates = "产品目录日期无效或已过期";
inline constexpr const char* kCatalogRollback = "产品目录回退或同序号内容改变";
inline constexpr const char* kProductList = "产品列表无效";
inline constexpr const char* kProductChecks = "产品校验信息无效";
inline constexpr const char* kProductAddress = "产品地址不受信任";
inline constexpr const char* kProductTexts = "产品描述无效";
inline constexpr const char* kProductGuide = "产品手册无效";
inline constexpr const char* kProductGuideAddress = "产品手册地址不受信任";

// Product service.
inline constexpr const char* kStatusBuiltIn = "显示内置产品";
inline constexpr const char* kStatusChecked = "已核对在线产品目录";
inline constexpr const char* kCatalogUnavailable = "在线检查暂不可用，已有产品仍可准备";
inline constexpr const char* kPackageUnavailable = "产品下载暂不可用";
// Raised by prepare for a wrong size or digest, and for a built-in copy larger than the announced
// size.
inline constexpr const char* kPackageMismatch = "产品包校验失败，原文件保留";
// prepare's instructions start with kImportLead, then name, version, location and digest lines,
// and end with kImportClosing.
inline constexpr const char* kImportLead = "请使用WorkBuddy内置的专家团或技能管理能力，核对原包后导入。";
inline constexpr const char* kImportClosing = "保留客户资料和历史；同名修改先核对备份，不覆盖未知修改。完成后核对真实版"
                                              "本与可用入口，不把准备包当成已导入。不代发邮件。";

// Application update check and download.
inline constexpr const char* kUpdateCheckUnavailable = "暂时无法检查Mac应用更新，当前版本可继续使用";
inline constexpr const char* kUpdateIdentity = "应用更新身份或序号无效";
inline constexpr const char* kUpdateExpired = "应用更新说明已过期";
inline constexpr const char* kUpdateVersionNotes = "更新版本或说明无效";
inline constexpr const char* kUpdateNoPackage = "没有适合本Mac的更新包";
inline constexpr const char* kUpdatePackageInfo = "更新包校验信息无效";
inline constexpr const char* kUpdateSequenceChanged = "同一更新序号内容发生变化，已停止";
inline constexpr const char* kUpdateManifestChanged = "更新说明已变化";
inline constexpr const char* kUpdatePackageIntegrity = "更新包完整性校验失败，当前应用已保留";

// Application update install.
inline constexpr const char* kNotNewer = "当前已是此版本或更新版本，不会回退";
inline constexpr const char* kMoveAppFirst = "请先将应用放入普通应用目录再更新";
inline constexpr const char* kForeignBundle = "现有应用标识不匹配";
inline constexpr const char* kPlanInvalid = "更新事务无效";
inline constexpr const char* kAppLocation = "应用位置不受支持";
inline constexpr const char* kManifestMissing = "更新说明缺失";
inline constexpr const char* kAppKeyMissing = "应用公钥缺失";
inline constexpr const char* kSameOrOlder = "不会覆盖相同版本或回退应用";
inline constexpr const char* kPackageDiffers = "更新包不匹配";
// Raised when the recorded Pid is missing, unreadable (taken as 0) or outside 2 to 2147483647.
inline constexpr const char* kBadProcess = "原应用进程无效";
inline constexpr const char* kQuitFirst = "请完全退出应用再重试";
inline constexpr const char* kAppChanged = "现有应用已变化，未替换";
inline constexpr const char* kWorkingNamesTaken = "更新临时位置已存在";
// Raised by runProgram on a non-zero exit or an abnormal end, and by extractPackage for any
// refused entry.
inline constexpr const char* kSystemOperation = "系统操作未完成，已有内容已保留";
inline constexpr const char* kNewBundleMismatch = "新应用身份或版本不匹配";
// Raised when the wait for confirmation runs out, and written as the Error of an interrupted plan
// for this bundle whose version differs from the running one.
inline constexpr const char* kNotConfirmed = "新应用未确认启动，已保留上一版本";
inline constexpr const char* kArchiveUnavailable = "解包组件不可用，已有内容已保留";

} // namespace corvantile::messages
