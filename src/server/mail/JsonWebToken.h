// Signed JSON Web Tokens (RS256) for the OAuth 2.0 grants that prove who the
// client is with a key instead of a secret: Microsoft's client assertion and
// Google's service-account assertion. All cryptography is OpenSSL's libcrypto.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace pellora {

// Base64 with the URL-safe alphabet and no padding (RFC 7515).
std::string Base64Url(std::string_view bytes);

// An RSA private key read from PEM text, freed by libcrypto when it goes.
class SigningKey {
public:
    // Throws TokenError when the text holds no RSA private key.
    SigningKey(const std::string& pem, const std::string& name);
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // header.claims.signature, signed with RSASSA-PKCS1-v1_5 over SHA-256.
    std::string SignJwt(nlohmann::json header, const nlohmann::json& claims) const;
    // Whether `certificatePem` holds the public half of this key.
    bool Matches(const std::string& certificatePem) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
};

// The thumbprints of the first certificate of a PEM text, base64url: SHA-256
// for "x5t#S256", SHA-1 for "x5t". Throws TokenError naming the file.
struct CertificateThumbprints {
    std::string Sha256;
    std::string Sha1;
};
CertificateThumbprints ThumbprintsOf(const std::string& certificatePem, const std::string& name);

// Hex SHA-256 of `bytes`: names a secret in the token cache without keeping it.
std::string Sha256Hex(std::string_view bytes);

}  // namespace pellora
