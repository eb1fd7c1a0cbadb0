/*
 * Collects, grouped by the subsystem that raises them, the sentences the online code passes to
 * require or NativeError as its user-facing error text.
 */
#pragma once

// The online subsystem's user-facing sentences, kept together so that they can
// be read in one place and tests can compare them exactly.
namespace corvantile::messages {

// Transport
inline constexpr const char* kUntrustedURL = "网络地址不受信任";
inline constexpr const char* kInvalidReply = "服务回复无效";
inline constexpr const char* kAnnouncedTooLarge = "下载超出大小限制";
inline constexpr const char* kReplyTooLarge = "服务回复过大";
inline constexpr const char* kNoConnection = "无法连接服务，请检查网络后重试";
inline constexpr const char* kTimedOut = "连接超时，请稍后重试";
inline constexpr const char* kCertificateInvalid = "服务证书无效，已停止连接";
inline constexpr const char* kTransferFailed = "网络请求未完成，请稍后重试";

// Account service
inline constexpr const char* kAccountPathInvalid = "账号接口无效";
// AccountService raises this, with the reply's status, when a failing reply carries no string
// messageZh.
inline constexpr const char* kAccountUnavailable = "账号服务暂不可用，请稍后重试";
// An empty address or missing consent gets this sentence. A filled-in address of the wrong form,
// or one longer than 254 UTF-16 units, gets kEmailFormat.
inline constexpr const char* kEmailOrConsent = "请填写邮箱并同意使用许可与隐私说明";
inline constexpr const char* kEmailFormat = "邮箱格式不正确";
inline constexpr const char* kNoRandom = "系统随机数暂不可用";
inline constexpr const char* kChallengeInvalid = "验证码服务回复无效";
inline constexpr const char* kCodeFirst = "请先获取验证码，再输入六位数字";
inline constexpr const char* kCredentialInvalid = "账号凭据无效";
inline constexpr const char* kSignInFirst = "请先登录";
inline constexpr const char* kTicketURLInvalid = "官网登录地址无效";

// Keychain (account session)
inline constexpr const char* kKeychainUnavailable = "系统钥匙串当前不可用";
inline constexpr const char* kKeychainFormat = "登录凭据格式无效";
inline constexpr const char* kKeychainAddFailed = "无法将登录状态保存到系统钥匙串";
// Keychain::save raises this both when the read before saving fails and when replacing an existing
// item fails.
inline constexpr const char* kKeychainUpdateFailed = "无法更新系统钥匙串中的登录状态";
inline constexpr const char* kKeychainRemoveFailed = "无法清除本机登录状态";

// Usage reporting
inline constexpr const char* kReportingNoRandom = "随机数不可用";
inline constexpr const char* kReportingSaveFailed = "统计凭据无法保存";
inline constexpr const char* kReportingKeychainUnavailable = "统计钥匙串不可用";
inline constexpr const char* kReportingCredentialFormat = "统计凭据格式错误";
// Reporting raises this when a report is not answered with exactly 200.
inline constexpr const char* kReportingNotSynced = "统计暂未同步";

} // namespace corvantile::messages
