#pragma once

#include "core/foundation/Records.h"
#include "core/online/Transport.h"

namespace corvantile {

// Anonymous installation and usage reports. One installation is known by a
// random identifier and proves its reports with a random secret; both are made
// on first use and kept in the secret store (service
// "ai.corvantile.desktop.metrics", account "installation"), apart from the
// account session and independent of any sign-in. Nothing is held in memory.
namespace Reporting {

inline constexpr const char* kService = "ai.corvantile.desktop.metrics";
inline constexpr const char* kAccount = "installation";

// The installation credential {"installationId": 32 hex, "secret": 64 hex},
// created and stored when missing. Raises NativeError "随机数不可用",
// "统计凭据无法保存", "统计钥匙串不可用", "记录格式不正确" (stored JSON that is not
// an object) or the JSON parser's error.
Json state();

// Enabled: reports install, then (only if that was accepted) heartbeat.
// Disabled: reports disable-metrics. Each report must be answered with exactly
// 200, else NativeError "统计暂未同步"; a credential of the wrong form raises
// "统计凭据格式错误" before anything is sent. Nothing is retried or queued.
// `options` reach a test server; the programs use the default.
void sync(bool enabled, const TransportOptions& options = {});

} // namespace Reporting

} // namespace corvantile
