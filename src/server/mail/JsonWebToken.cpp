#include "server/mail/JsonWebToken.h"

#include "common/HexText.h"
#include "common/LibCrypto.h"
#include "server/mail/TokenError.h"

#include <memory>
#include <stdexcept>

namespace pellora {
namespace {

// libcrypto, or the token's own failure when it cannot be loaded.
const LibCrypto& Library() {
    try {
        return Crypto();
    } catch (const std::runtime_error& e) {
        throw TokenError(e.what());
    }
}

struct BioDeleter {
    void operator()(BIO* bio) const { Library().BIO_free(bio); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { Library().EVP_PKEY_free(key); }
};
struct X509Deleter {
    void operator()(X509* certificate) const { Library().X509_free(certificate); }
};
struct OpenSslDeleter {
    void operator()(unsigned char* bytes) const { Library().CRYPTO_free(bytes, OPENSSL_FILE, OPENSSL_LINE); }
};
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { Library().EVP_MD_CTX_free(context); }
};

std::unique_ptr<BIO, BioDeleter> ReadOnlyBio(const std::string& text) {
    return std::unique_ptr<BIO, BioDeleter>(Library().BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::unique_ptr<X509, X509Deleter> ReadCertificate(const std::string& pem) {
    auto bio = ReadOnlyBio(pem);
    return std::unique_ptr<X509, X509Deleter>(bio ? Library().PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                                  : nullptr);
}

std::string Digest(const EVP_MD* type, const unsigned char* data, std::size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (Library().EVP_Digest(data, size, digest, &length, type, nullptr) != 1) throw TokenError("libcrypto could not hash.");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

std::string Base64Url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    std::size_t i = 0;
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned value = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[(value >> shift) & 63];
    }
    if (bytes.size() - i == 1) {
        const unsigned value = byte(i) << 16;
        text += kAlphabet[(value >> 18) & 63];
        text += kAlphabet[(value >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        const unsigned value = (byte(i) << 16) | (byte(i + 1) << 8);
        for (int shift = 18; shift >= 6; shift -= 6) text += kAlphabet[(value >> shift) & 63];
    }
    return text;
}

struct SigningKey::Key {
    std::unique_ptr<EVP_PKEY, KeyDeleter> pkey;
};

SigningKey::SigningKey(const std::string& pem, const std::string& name) : key_(std::make_unique<Key>()) {
    auto bio = ReadOnlyBio(pem);
    key_->pkey.reset(bio ? Library().PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key_->pkey || Library().EVP_PKEY_get_base_id(key_->pkey.get()) != EVP_PKEY_RSA) {
        throw TokenError(name + " does not hold an unencrypted RSA private key in PEM form.");
    }
}

SigningKey::~SigningKey() = default;

std::string SigningKey::SignJwt(nlohmann::json header, const nlohmann::json& claims) const {
    header["alg"] = "RS256";
    header["typ"] = "JWT";
    const std::string input = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(Library().EVP_MD_CTX_new());
    std::size_t length = 0;
    if (!context || Library().EVP_DigestSignInit(context.get(), nullptr, Library().EVP_sha256(), nullptr, key_->pkey.get()) != 1 ||
        Library().EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1)
        throw TokenError("libcrypto could not sign the assertion.");
    std::string signature(length, '\0');
    if (Library().EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
        throw TokenError("libcrypto could not sign the assertion.");
    signature.resize(length);
    return input + "." + Base64Url(signature);
}

bool SigningKey::Matches(const std::string& certificatePem) const {
    const auto certificate = ReadCertificate(certificatePem);
    return certificate && Library().X509_check_private_key(certificate.get(), key_->pkey.get()) == 1;
}

CertificateThumbprints ThumbprintsOf(const std::string& certificatePem, const std::string& name) {
    const auto certificate = ReadCertificate(certificatePem);
    if (!certificate) throw TokenError(name + " does not hold a certificate in PEM form.");
    unsigned char* der = nullptr;
    const int size = Library().i2d_X509(certificate.get(), &der);
    if (size <= 0) throw TokenError(name + " holds a certificate libcrypto cannot encode.");
    const std::unique_ptr<unsigned char, OpenSslDeleter> owned(der);
    return {Base64Url(Digest(Library().EVP_sha256(), der, static_cast<std::size_t>(size))),
            Base64Url(Digest(Library().EVP_sha1(), der, static_cast<std::size_t>(size)))};
}

std::string Sha256Hex(std::string_view bytes) {
    const std::string digest = Digest(Library().EVP_sha256(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return HexOf(digest);
}

}  // namespace pellora
