/*
 * Turns bytes into SHA-256 digests, lower-case hex, random bytes and version-4 UUIDs. sha256 calls
 * EVP_Digest through the loaded crypto library and hex-encodes the result. uuid draws 16 bytes
 * from the kernel through randomBytes, stamps the version and variant bits, and hex-encodes them.
 * Crypto-library failures become std::runtime_error through throwOpenSSLError.
 */
#include "core/foundation/Digest.h"

#include <cerrno>
#include <stdexcept>

#include <sys/random.h>

#include "core/foundation/CryptoLibrary.h"
#include "core/foundation/SystemError.h"

namespace corvantile {

void throwOpenSSLError(const char* operation)
{
    const CryptoLibrary& crypto = cryptoLibrary();
    // Only the oldest queued code is formatted; the clear below drops the rest so later operations
    // don't report stale errors.
    unsigned long code = crypto.ERR_get_error();
    char buffer[256] = {};
    if (code != 0) {
        crypto.ERR_error_string_n(code, buffer, sizeof buffer);
    }
    crypto.ERR_clear_error();
    // With nothing queued, the message is just the operation name.
    throw std::runtime_error(std::string(operation) + (code != 0 ? std::string(": ") + buffer : std::string()));
}

std::string hexString(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto b = static_cast<unsigned char>(bytes[i]);
        // Each byte gives two digits, high nibble first: 0xA7 becomes "a7".
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 0x0F];
    }
    return out;
}

std::string sha256(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const CryptoLibrary& crypto = cryptoLibrary();
    if (crypto.EVP_Digest(bytes.data(), bytes.size(), digest, &length, crypto.EVP_sha256(), nullptr) != 1) {
        throwOpenSSLError("SHA-256");
    }
    return hexString(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string randomBytes(std::size_t count)
{
    // The kernel's generator directly: the same source OpenSSL seeds from, without
    // the millisecond OpenSSL spends setting up its own generator on first use,
    // which every short-lived bridge process would pay.
    std::string out(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        // A call can return fewer bytes than asked, so each pass continues at `filled`.
        ssize_t n = ::getrandom(out.data() + filled, count - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno("getrandom");
        }
        filled += static_cast<std::size_t>(n);
    }
    return out;
}

std::string uuid()
{
    std::string bytes = randomBytes(16);
    // Version nibble becomes 4 (0xFF → 0x4F) and the variant's top bits become 10 (0xFF → 0xBF).
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
    return hexString(bytes);
}

} // namespace corvantile
