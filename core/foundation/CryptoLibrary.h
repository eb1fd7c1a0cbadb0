#pragma once

#include <openssl/evp.h>

namespace corvantile {

// The few OpenSSL functions the program calls, from the system's libcrypto,
// loaded on first use. Each assistant connection starts a new bridge process,
// and libcrypto's symbols alone cost it a third of its start before the first
// reply, while most connections end without hashing anything. Loading it on
// demand keeps it shared, so the system's security fixes still apply.
struct CryptoLibrary {
    unsigned long (*ERR_get_error)();
    void (*ERR_error_string_n)(unsigned long, char*, size_t);
    void (*ERR_clear_error)();
    int (*EVP_Digest)(const void*, size_t, unsigned char*, unsigned int*, const EVP_MD*, ENGINE*);
    const EVP_MD* (*EVP_sha256)();
    EVP_MD_CTX* (*EVP_MD_CTX_new)();
    void (*EVP_MD_CTX_free)(EVP_MD_CTX*);
    int (*EVP_DigestVerifyInit)(EVP_MD_CTX*, EVP_PKEY_CTX**, const EVP_MD*, ENGINE*, EVP_PKEY*);
    int (*EVP_DigestVerify)(EVP_MD_CTX*, const unsigned char*, size_t, const unsigned char*, size_t);
    EVP_PKEY* (*d2i_PublicKey)(int, EVP_PKEY**, const unsigned char**, long);
    void (*EVP_PKEY_free)(EVP_PKEY*);
    EVP_PKEY_CTX* (*EVP_PKEY_CTX_new)(EVP_PKEY*, ENGINE*);
    void (*EVP_PKEY_CTX_free)(EVP_PKEY_CTX*);
    int (*EVP_PKEY_public_check)(EVP_PKEY_CTX*);
};

// Loads the library once per process; raises std::runtime_error when it or
// one of its functions is missing. Thread-safe.
const CryptoLibrary& cryptoLibrary();

} // namespace corvantile
