#pragma once

#include <QString>

// The model's fixed user-facing texts.
namespace corvantile::texts {

inline const QString kNotConnected = QStringLiteral("尚未连接助手");
inline const QString kSignIn = QStringLiteral("登录 / 注册");
inline const QString kBuiltInProducts = QStringLiteral("显示内置产品");
inline const QString kWorking = QStringLiteral("正在处理…");
inline const QString kResponded = QStringLiteral("助手连接已响应");
inline const QString kAwaitingAssistant = QStringLiteral("连接待助手加载");
inline const QString kProductsOffline = QStringLiteral("离线或暂未取得更新，继续使用已校验的产品");
inline const QString kUpdateAvailable = QStringLiteral("有新版本可用，前往产品中心查看。");
inline const QString kUpToDateSuffix = QStringLiteral(" 已是最新版");

} // namespace corvantile::texts
