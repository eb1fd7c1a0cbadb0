#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvantile {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256(std::string_view bytes);

// A new random version-4 UUID as 32 lower-case hexadecimal digits.
std::string uuid();

// `count` bytes from the system's cryptographic random source.
std::string randomBytes(std::size_t count);

// Lower-case hexadecimal form of the bytes.
std::string hexString(std::string_view bytes);

// Raises std::runtime_error with OpenSSL's queued error text; the one place
// OpenSSL failures become exceptions.
[[noreturn]] void throwOpenSSLError(const char* operation);

} // namespace corvantile
