#pragma once

#include <optional>

#include "core/foundation/Records.h"

namespace corvantile {

// The account session's item in the system secret store: service
// "ai.corvantile.desktop.native", account "desktop-session". Every failure of the
// store becomes a NativeError with the sentence the user sees; nothing falls back
// to a plain file.
namespace Keychain {

inline constexpr const char* kService = "ai.corvantile.desktop.native";
inline constexpr const char* kAccount = "desktop-session";
inline constexpr std::size_t kReadLimit = 65536;

// The stored bytes, or nullopt when there is no item. A store that cannot be
// reached or read raises "系统钥匙串当前不可用"; more than 64 KiB raises
// "登录凭据格式无效".
std::optional<Bytes> read();

// Replaces the item's data, or adds the item when there is none. Failing to add
// raises "无法将登录状态保存到系统钥匙串"; any other failure raises
// "无法更新系统钥匙串中的登录状态".
void save(const Bytes& data);

// Deletes the item; no item is fine. Any failure raises "无法清除本机登录状态".
void remove();

} // namespace Keychain

} // namespace corvantile
