#include "core/foundation/CryptoLibrary.h"

#include <openssl/opensslv.h>

#include "core/foundation/SharedLibrary.h"

namespace corvantile {

namespace {

// The soname of OpenSSL 3, whose interface the headers describe.
static_assert(OPENSSL_VERSION_MAJOR == 3);
constexpr const char* kLibrary = "libcrypto.so.3";

CryptoLibrary loadLibrary()
{
    const SharedLibrary shared(kLibrary);
    CryptoLibrary library {};
    auto load = [&shared](auto& function, const char* name) { shared.load(function, name); };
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
