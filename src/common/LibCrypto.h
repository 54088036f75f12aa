// OpenSSL's libcrypto, loaded with its first use (an API key digest in the
// daemon, a signed token for a mail server's OAuth login): a request written
// to the pickup folder never maps it. Its many relocations made it the
// costliest library of a short run's start-up.
#pragma once

#include "common/SharedLibrary.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace pellora {

// The functions Pellora calls, named as the library names them.
struct LibCrypto {
    SharedLibrary library{"libcrypto.so.3"};
    decltype(&::EVP_Digest) EVP_Digest = library.Symbol<decltype(::EVP_Digest)>("EVP_Digest");
    decltype(&::EVP_sha1) EVP_sha1 = library.Symbol<decltype(::EVP_sha1)>("EVP_sha1");
    decltype(&::EVP_sha256) EVP_sha256 = library.Symbol<decltype(::EVP_sha256)>("EVP_sha256");
    decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new = library.Symbol<decltype(::EVP_MD_CTX_new)>("EVP_MD_CTX_new");
    decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free = library.Symbol<decltype(::EVP_MD_CTX_free)>("EVP_MD_CTX_free");
    decltype(&::EVP_DigestSignInit) EVP_DigestSignInit =
        library.Symbol<decltype(::EVP_DigestSignInit)>("EVP_DigestSignInit");
    decltype(&::EVP_DigestSign) EVP_DigestSign = library.Symbol<decltype(::EVP_DigestSign)>("EVP_DigestSign");
    decltype(&::EVP_PKEY_free) EVP_PKEY_free = library.Symbol<decltype(::EVP_PKEY_free)>("EVP_PKEY_free");
    decltype(&::EVP_PKEY_get_base_id) EVP_PKEY_get_base_id =
        library.Symbol<decltype(::EVP_PKEY_get_base_id)>("EVP_PKEY_get_base_id");
    decltype(&::CRYPTO_memcmp) CRYPTO_memcmp = library.Symbol<decltype(::CRYPTO_memcmp)>("CRYPTO_memcmp");
    decltype(&::CRYPTO_free) CRYPTO_free = library.Symbol<decltype(::CRYPTO_free)>("CRYPTO_free");
    decltype(&::BIO_new_mem_buf) BIO_new_mem_buf = library.Symbol<decltype(::BIO_new_mem_buf)>("BIO_new_mem_buf");
    decltype(&::BIO_free) BIO_free = library.Symbol<decltype(::BIO_free)>("BIO_free");
    decltype(&::PEM_read_bio_X509) PEM_read_bio_X509 =
        library.Symbol<decltype(::PEM_read_bio_X509)>("PEM_read_bio_X509");
    decltype(&::PEM_read_bio_PrivateKey) PEM_read_bio_PrivateKey =
        library.Symbol<decltype(::PEM_read_bio_PrivateKey)>("PEM_read_bio_PrivateKey");
    decltype(&::X509_free) X509_free = library.Symbol<decltype(::X509_free)>("X509_free");
    decltype(&::X509_check_private_key) X509_check_private_key =
        library.Symbol<decltype(::X509_check_private_key)>("X509_check_private_key");
    decltype(&::i2d_X509) i2d_X509 = library.Symbol<decltype(::i2d_X509)>("i2d_X509");
};

// The library, loaded once per process; raises std::runtime_error naming it
// when it cannot be loaded.
const LibCrypto& Crypto();

}  // namespace pellora
