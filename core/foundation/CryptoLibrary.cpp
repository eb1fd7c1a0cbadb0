#include "core/foundation/CryptoLibrary.h"

#include <dlfcn.h>

#include <openssl/opensslv.h>

#include <stdexcept>
#include <string>
#include <type_traits>

namespace corvantile {

namespace {

// The soname of OpenSSL 3, whose interface the headers describe.
static_assert(OPENSSL_VERSION_MAJOR == 3);
constexpr const char* kLibrary = "libcrypto.so.3";

CryptoLibrary loadLibrary()
{
    void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        throw std::runtime_error(std::string(kLibrary) + ": " + (reason ? reason : "not loaded"));
    }
    CryptoLibrary library {};
    auto load = [handle](auto& function, const char* name) {
        void* symbol = ::dlsym(handle, name);
        if (!symbol) {
            throw std::runtime_error(std::string(kLibrary) + ": " + name);
        }
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
    };
    load(library.ERR_get_error, "ERR_get_error");
    load(library.ERR_error_string_n, "ERR_error_string_n");
    load(library.ERR_clear_error, "ERR_clear_error");
    load(library.EVP_Digest, "EVP_Digest");
    load(library.EVP_sha256, "EVP_sha256");
    load(library.EVP_MD_CTX_new, "EVP_MD_CTX_new");
    load(library.EVP_MD_CTX_free, "EVP_MD_CTX_free");
    load(library.EVP_DigestVerifyInit, "EVP_DigestVerifyInit");
    load(library.EVP_DigestVerify, "EVP_DigestVerify");
    load(library.d2i_PublicKey, "d2i_PublicKey");
    load(library.EVP_PKEY_free, "EVP_PKEY_free");
    load(library.EVP_PKEY_CTX_new, "EVP_PKEY_CTX_new");
    load(library.EVP_PKEY_CTX_free, "EVP_PKEY_CTX_free");
    load(library.EVP_PKEY_public_check, "EVP_PKEY_public_check");
    // The handle stays open for the life of the process: the functions are used until it ends.
    return library;
}

} // namespace

const CryptoLibrary& cryptoLibrary()
{
    // A function-local static is initialised once, thread-safely; a failed
    // load raises and is tried again by the next caller.
    static const CryptoLibrary library = loadLibrary();
    return library;
}

} // namespace corvantile
