/*
 * Runs a Python token endpoint as a child process that shares a temporary folder with the test.
 * Settings go in through config.json, the port comes back as one line on a pipe, and what the
 * endpoint did is read from files of JSON lines anew at each query. The constructor returns only
 * once the port is known, so a constructed object can be asked for its URL at once. Separately, an
 * RSA key pair is made with openssl and kept in the build folder for later runs.
 */
#include "support/TokenEndpoint.h"

#include "support/ChildProcess.h"

#include "support/SmtpServer.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace pellora::test {
namespace {

// A file that does not exist yet gives an empty list, because the stream fails to open and the
// loop never runs. A line that is not valid JSON throws.
std::vector<json> JsonLines(const fs::path& file) {
    std::vector<json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(json::parse(line));
    return lines;
}

}  // namespace

TokenEndpoint::TokenEndpoint(const TokenEndpointOptions& options) {
    json config = {{"client_id", options.ClientId}, {"expires_in", options.ExpiresIn}, {"rotate", options.Rotate},
                   {"device", options.Device}};
    // From here on, an empty option leaves its key out of the configuration instead of writing an
    // empty string.
    if (!options.ClientSecret.empty()) config["client_secret"] = options.ClientSecret;
    if (!options.ClientCertificate.empty()) config["client_certificate"] = options.ClientCertificate.string();
    if (!options.ServiceAccountEmail.empty()) {
        config["service_account_email"] = options.ServiceAccountEmail;
        config["service_account_certificate"] = options.ServiceAccountCertificate.string();
    }
    if (!options.RefreshToken.empty()) config["refresh_token"] = options.RefreshToken;
    if (!options.Scope.empty()) config["scope"] = options.Scope;
    // Must be written before the child starts, since the child is only told the folder.
    folder_.Write("config.json", config.dump());

    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the test token endpoint");
    const TestCertificate& certificate = TestCertificate::Get();
    try {
        pid_ = SpawnQuiet({"/usr/bin/python3", std::string(PELLORA_SOURCE_DIR) + "/tests/support/token_endpoint.py",
                      "--folder", folder_.Path().string(), "--cert", certificate.Certificate.string(), "--key",
                      certificate.Key.string()},
                     pipe[1]);
    } catch (...) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        throw;
    }
    ::close(pipe[1]);
    // The parent's own write end has to be closed first: while it is open, a child that dies early
    // would not show as end of file, and the read would last until the timeout.
    const std::string line = ReadLine(pipe[0], 15000);
    ::close(pipe[0]);
    // "PORT 8443\n" passes the prefix test, and stoi reads "8443" and stops at the line end.
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("the test token endpoint did not start: " + line);
    port_ = std::stoi(line.substr(5));
}

TokenEndpoint::~TokenEndpoint() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Waiting reaps the child, and folder_ is removed only after this body, when the process is
    // gone.
    WaitForExit(pid_);
}

std::vector<TokenRequest> TokenEndpoint::Requests() const {
    std::vector<TokenRequest> requests;
    for (const json& line : JsonLines(folder_.Path() / "requests.jsonl"))
        requests.push_back({line["path"].get<std::string>(),
                            line["grant_type"].is_string() ? line["grant_type"].get<std::string>() : "",
                            line["status"].get<int>()});
    return requests;
}

std::vector<std::string> TokenEndpoint::Tokens() const {
    std::vector<std::string> tokens;
    for (const json& line : JsonLines(TokensFile())) tokens.push_back(line["token"].get<std::string>());
    return tokens;
}

const RsaTestKey& RsaTestKey::Get() {
    static const RsaTestKey made = [] {
        const fs::path folder = fs::path(PELLORA_BINARY_DIR) / "test-rsa-key";
        const RsaTestKey kept{folder / "cert.pem", folder / "key.pem"};
        if (fs::exists(kept.Certificate) && fs::exists(kept.Key)) return kept;
        // The temporary folder lies beside the final one, so the rename stays on one file system
        // and other processes see both files or neither. Renaming onto a folder that already has
        // files fails, which is how a lost race shows.
        std::string pattern = folder.string() + ".XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        const fs::path temporary = pattern;
        const pid_t pid = SpawnQuiet({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                 (temporary / "key.pem").string(), "-out", (temporary / "cert.pem").string(), "-days",
                                 "3650", "-subj", "/CN=pellora-test-client", "-batch"},
                                -1);
        const bool ok = WaitForExit(pid) == 0;
        std::error_code ec;
        fs::permissions(temporary / "key.pem", fs::perms::owner_read | fs::perms::owner_write, ec);
        fs::permissions(temporary / "cert.pem", fs::perms::owner_read | fs::perms::owner_write, ec);
        // Another test may have made it meanwhile; either key serves.
        if (!ok || (::rename(temporary.c_str(), folder.c_str()) != 0 && !fs::exists(kept.Certificate))) {
            fs::remove_all(temporary, ec);
            throw std::runtime_error("openssl could not make the test RSA key");
        }
        // After a successful rename nothing is left here to remove; after a lost race this drops
        // the surplus key.
        fs::remove_all(temporary, ec);
        return kept;
    }();
    return made;
}

}  // namespace pellora::test
