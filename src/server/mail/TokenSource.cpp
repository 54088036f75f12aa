/*
 * Gets an access token for a mail server and shares it through a cache that outlives the
 * TokenSource objects. Token and Renew turn the settings into a key, find its entry and lock it;
 * when a new token is due, Fetch has RequestToken build the grant's form, post it and read the
 * answer. Two kinds of lock are in play: cacheMutex is held briefly for the map and the clock, an
 * entry's own mutex for a whole request. Fetch reads the clock with the entry locked, so
 * cacheMutex must never be held while an entry's mutex is taken.
 */
#include "server/mail/TokenSource.h"

#include "common/Guid.h"
#include "common/TextCase.h"
#include "common/TextFile.h"
#include "common/WipeSecret.h"
#include "server/mail/JsonWebToken.h"
#include "server/settings/INIFile.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace pellora {
namespace {

constexpr const char* kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr const char* kClientAssertionType = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
constexpr const char* kGoogleMailScope = "https://mail.google.com/";
// An assertion is good for this long; providers allow an hour at most.
constexpr long kAssertionSeconds = 600;

// A file that holds a key: refused, as Pellora.key is, when others may read it.
std::string ReadSecretFile(const std::filesystem::path& path) {
    // Whatever the reader throws becomes a TokenError with the same text, the type that Token
    // promises its callers.
    try {
        return ReadOwnerOnlyFile(path);
    } catch (const std::exception& e) {
        throw TokenError(e.what());
    }
}

// The claims of a JWT count seconds since 1970, hence the system clock here; the cache measures
// lifetimes on the steady clock, which a change of the system time does not move.
long WallSeconds() {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// RFC 7523 client assertion, with the certificate's thumbprints so the provider finds the key.
std::string ClientAssertion(const OAuthSettings& settings) {
    std::string keyText = ReadSecretFile(settings.ClientKey);
    const std::string certificate = ReadSecretFile(settings.ClientCertificate);
    const SigningKey key(keyText, "OAuthClientKey " + settings.ClientKey.string());
    WipeSecret(keyText);
    // The thumbprints in the header tell the provider which key to check with. With a certificate
    // of another key, the signature could not be verified, so the mismatch is reported here by
    // file name instead.
    if (!key.Matches(certificate))
        throw TokenError("OAuthClientKey " + settings.ClientKey.string() + " is not the key of the certificate " +
                         settings.ClientCertificate.string() + ".");
    const CertificateThumbprints thumbprints =
        ThumbprintsOf(certificate, "OAuthClientCertificate " + settings.ClientCertificate.string());
    const long now = WallSeconds();
    // The jti drops the first and last characters of the GUID, so a text of 38 characters leaves
    // 36. A fresh one is made for each assertion.
    const std::string guid = GenerateGUID();
    return key.SignJwt({{"x5t#S256", thumbprints.Sha256}, {"x5t", thumbprints.Sha1}},
                       {{"aud", settings.TokenEndpoint},
                        {"iss", settings.ClientId},
                        {"sub", settings.ClientId},
                        {"jti", guid.substr(1, guid.size() - 2)},
                        {"nbf", now},
                        {"iat", now},
                        {"exp", now + kAssertionSeconds}});
}

// The pair of address and form that a request needs; GrantRequest returns it for the other grants
// too.
struct ServiceAccount {
    std::string Endpoint;
    FormFields Fields;
};

// Google's service account acting for `mailbox` (domain-wide delegation).
ServiceAccount ServiceAccountGrant(const OAuthSettings& settings, const std::string& mailbox) {
    const std::string name = "OAuthServiceAccountFile " + settings.ServiceAccountFile.string();
    std::string text = ReadSecretFile(settings.ServiceAccountFile);
    // With exceptions turned off, text that is not JSON parses to a discarded value, which is no
    // object and so gets the same refusal as a JSON file of the wrong type.
    nlohmann::json file = nlohmann::json::parse(text, nullptr, false);
    WipeSecret(text);
    if (!file.is_object() || TextField(file, "type") != "service_account")
        throw TokenError(name + " is not a service account key (a JSON file with \"type\": \"service_account\").");
    const std::string email = TextField(file, "client_email");
    std::string privateKey = TextField(file, "private_key");
    if (email.empty() || privateKey.empty())
        throw TokenError(name + " lacks client_email or private_key.");
    // The parsed document holds its own copy of the key besides privateKey; get_ref reaches that
    // very string, where a plain get would only wipe a copy.
    WipeSecret(file["private_key"].get_ref<std::string&>());
    ServiceAccount grant;
    // The setting wins over the file's token_uri. The https check below covers whichever was
    // chosen, and the same address becomes the assertion's audience.
    grant.Endpoint = !settings.TokenEndpoint.empty() ? settings.TokenEndpoint : TextField(file, "token_uri");
    if (!StartsWithIgnoreCase(grant.Endpoint, "https://"))
        throw TokenError(name + " names no https:// token_uri, and OAuthTokenEndpoint is not set.");
    const SigningKey key(privateKey, name);
    WipeSecret(privateKey);
    // Starts as an empty object, so a file without private_key_id gives a header with no kid
    // rather than an empty one.
    nlohmann::json header = nlohmann::json::object();
    if (const std::string id = TextField(file, "private_key_id"); !id.empty()) header["kid"] = id;
    const long now = WallSeconds();
    // This grant carries its scope inside the signed assertion, so AddScope is not used for it.
    // The sub claim names the mailbox to act for, while iss stays the service account. If now is
    // 1000, exp is 1600.
    const std::string assertion =
        key.SignJwt(header, {{"iss", email},
                             {"sub", mailbox},
                             {"scope", settings.Scope.empty() ? kGoogleMailScope : settings.Scope},
                             {"aud", grant.Endpoint},
                             {"iat", now},
                             {"exp", now + kAssertionSeconds}});
    grant.Fields = {{"grant_type", kJwtBearerGrant}, {"assertion", assertion}};
    return grant;
}

void AddScope(FormFields& fields, const OAuthSettings& settings) {
    // An unset scope leaves the field out altogether instead of sending it empty.
    if (!settings.Scope.empty()) fields.emplace_back("scope", settings.Scope);
}

// The form of the request and the address it goes to.
ServiceAccount GrantRequest(const OAuthSettings& settings, const std::string& mailbox) {
    switch (settings.Grant) {
    case OAuthGrant::ServiceAccount: return ServiceAccountGrant(settings, mailbox);
    case OAuthGrant::ClientSecret: {
        FormFields fields{{"grant_type", "client_credentials"},
                          {"client_id", settings.ClientId},
                          {"client_secret", settings.ClientSecret}};
        AddScope(fields, settings);
        return {settings.TokenEndpoint, fields};
    }
    case OAuthGrant::ClientAssertion: {
        FormFields fields{{"grant_type", "client_credentials"},
                          {"client_id", settings.ClientId},
                          {"client_assertion_type", kClientAssertionType},
                          {"client_assertion", ClientAssertion(settings)}};
        AddScope(fields, settings);
        return {settings.TokenEndpoint, fields};
    }
    case OAuthGrant::RefreshToken: {
        FormFields fields{{"grant_type", "refresh_token"},
                          {"client_id", settings.ClientId},
                          {"refresh_token", settings.RefreshToken}};
        AddScope(fields, settings);
        return {settings.TokenEndpoint, fields};
    }
    }
    // Reached only when Grant holds a value that none of the cases names.
    throw TokenError("Unknown OAuth 2.0 grant.");
}

void WipeFields(FormFields& fields) {
    for (auto& field : fields) WipeSecret(field.second);
}

// ---------------------------------------------------------------- the cache

struct CacheEntry {
    std::mutex fetching;  // one request per server at a time; the others wait and take its token
    std::string token;
    // The starting value needs no meaning: an empty token already forces the first fetch.
    std::chrono::steady_clock::time_point renewAt{};
    std::string rotatedRefreshToken;  // the newest, for sources made from settings read before it
    ~CacheEntry() {
        WipeSecret(token);
        WipeSecret(rotatedRefreshToken);
    }
};

// Guards the map and the clock, not what the entries hold; that is read and written under the
// entry's own mutex.
std::mutex cacheMutex;
std::map<std::string, std::shared_ptr<CacheEntry>> cache;
TokenClock clock;

// The clock runs with cacheMutex held, so a replacement clock must not call SetTokenClock or it
// would lock the same mutex twice.
std::chrono::steady_clock::time_point Now() {
    std::lock_guard lock(cacheMutex);
    return clock ? clock() : std::chrono::steady_clock::now();
}

std::shared_ptr<CacheEntry> EntryFor(const std::string& key) {
    std::lock_guard lock(cacheMutex);
    // A new key yields a null pointer, filled in under the same lock. Callers get a shared_ptr of
    // their own, so clearing the cache cannot destroy an entry whose mutex they hold.
    std::shared_ptr<CacheEntry>& entry = cache[key];
    if (!entry) entry = std::make_shared<CacheEntry>();
    return entry;
}

// Renewed a little before it expires: a minute early, or a tenth of a short lifetime.
std::chrono::steady_clock::time_point RenewalTime(std::chrono::seconds lifetime) {
    // A lifetime of 3600 seconds gives min(60, 360) = 60, so renewal after 3540; 300 seconds gives
    // 30, so renewal after 270. The division is in whole seconds: below 10 the margin is 0.
    const auto margin = std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(60), lifetime / 10);
    return Now() + lifetime - margin;
}

void Fetch(CacheEntry& entry, OAuthSettings settings, const std::string& mailbox) {
    // The settings are a copy, so the source keeps the refresh token it was made with. A newer one
    // in the entry takes precedence, because the older may no longer be accepted.
    if (!entry.rotatedRefreshToken.empty()) settings.RefreshToken = entry.rotatedRefreshToken;
    // A failed request throws before the entry is changed.
    TokenGrantResult result = RequestToken(settings, mailbox);
    WipeSecret(settings.RefreshToken);
    WipeSecret(entry.token);
    entry.token = std::move(result.AccessToken);
    entry.renewAt = RenewalTime(result.ExpiresIn);
    // An answer without a refresh token leaves the last rotated one in force.
    if (!result.RefreshToken.empty()) entry.rotatedRefreshToken = std::move(result.RefreshToken);
}

}  // namespace

void SetTokenClock(TokenClock newClock) {
    std::lock_guard lock(cacheMutex);
    clock = std::move(newClock);
    // The renewal times were taken from the old clock and cannot be compared with readings of the
    // new one.
    cache.clear();
}

TokenGrantResult ReadTokenAnswer(const std::string& url, const EndpointAnswer& answer) {
    // An error member counts as a refusal even when the status is 200.
    if (answer.Status != 200 || answer.Body.contains("error")) throw TokenError(DescribeRefusal(url, answer));
    TokenGrantResult result;
    result.AccessToken = TextField(answer.Body, "access_token");
    if (result.AccessToken.empty()) throw TokenError("The token endpoint " + url + " answered without an access_token.");
    const std::string type = TextField(answer.Body, "token_type");
    // A missing token_type is accepted, and so is "bearer" in any case.
    if (!type.empty() && !EqualsIgnoreCase(type, "Bearer"))
        throw TokenError("The token endpoint " + url + " gave a token of type " + type + ", not Bearer.");
    const auto expires = answer.Body.find("expires_in");
    long seconds = 3600;  // what providers give when they leave it out
    // Both 3599 and "3599" give 3599 seconds. Text that is no number becomes 0 and a negative
    // value is raised to 0, which makes the token due again at the next call; a value of another
    // type leaves the 3600.
    if (expires != answer.Body.end() && expires->is_number()) seconds = expires->get<long>();
    if (expires != answer.Body.end() && expires->is_string()) seconds = std::atol(expires->get<std::string>().c_str());
    result.ExpiresIn = std::chrono::seconds(std::max(0L, seconds));
    result.RefreshToken = TextField(answer.Body, "refresh_token");
    return result;
}

TokenGrantResult RequestToken(const OAuthSettings& settings, const std::string& mailbox) {
    ServiceAccount request = GrantRequest(settings, mailbox);
    EndpointAnswer answer;
    try {
        answer = PostForm(request.Endpoint, request.Fields, {settings.CAFile, settings.TimeoutSeconds});
    } catch (...) {
        // The form may hold a client secret, a refresh token or an assertion, so its values are
        // wiped when the post fails as well as when it succeeds.
        WipeFields(request.Fields);
        throw;
    }
    WipeFields(request.Fields);
    TokenGrantResult result = ReadTokenAnswer(request.Endpoint, answer);
    // Only a refresh token that differs from the one just sent is written to the settings file.
    // Fetch has already put the newest one into the settings, so an endpoint that repeats it
    // causes no write.
    if (settings.Grant != OAuthGrant::RefreshToken || result.RefreshToken.empty() ||
        result.RefreshToken == settings.RefreshToken)
        return result;
    // The old refresh token may be void now: the new one must be kept before anything else happens.
    try {
        StoreSetting(InstallFolder(settings.InstallRoot), "MAIL:" + settings.MailServer, "OAuthRefreshToken",
                     result.RefreshToken);
    } catch (const std::exception& e) {
        throw TokenError("The token endpoint gave a new refresh token, which could not be stored: " +
                         std::string(e.what()) + " Run pellora oauth authorize MAIL:" + settings.MailServer +
                         " once the settings file can be written.");
    }
    return result;
}

TokenSource::TokenSource(OAuthSettings settings, std::string mailbox)
    : settings_(std::move(settings)), mailbox_(std::move(mailbox)) {}

// Names the grant and what identifies it; a secret only by its digest.
std::string TokenSource::CacheKey() const {
    const std::string secret = settings_.Grant == OAuthGrant::ClientSecret ? Sha256Hex(settings_.ClientSecret) : "";
    // The line breaks keep neighbouring values apart: "ab" and "c" must not give the same key as
    // "a" and "bc". The refresh token is left out because it can change, and its successor has to
    // be found under the same key.
    return settings_.MailServer + '\n' + std::to_string(static_cast<int>(settings_.Grant)) + '\n' +
           settings_.TokenEndpoint + '\n' + settings_.ClientId + '\n' + settings_.Scope + '\n' + mailbox_ + '\n' +
           settings_.ClientKey.string() + '\n' + settings_.ServiceAccountFile.string() + '\n' + secret;
}

std::string TokenSource::Token() {
    const std::shared_ptr<CacheEntry> entry = EntryFor(CacheKey());
    std::lock_guard lock(entry->fetching);
    if (entry->token.empty() || Now() >= entry->renewAt) Fetch(*entry, settings_, mailbox_);
    return entry->token;
}

// Naming the refused token saves requests: when two submissions were both refused A, the first
// fetches B, and the second then finds B in the entry, which is not what it was refused, and takes
// it.
std::string TokenSource::Renew(const std::string& refused) {
    const std::shared_ptr<CacheEntry> entry = EntryFor(CacheKey());
    std::lock_guard lock(entry->fetching);
    // Another submission may have renewed it meanwhile.
    if (entry->token.empty() || entry->token == refused || Now() >= entry->renewAt)
        Fetch(*entry, settings_, mailbox_);
    return entry->token;
}

}  // namespace pellora
