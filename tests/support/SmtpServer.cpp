/*
 * Gives tests a real SMTP server and reads back what it received. The constructor turns the
 * options into arguments and sends them as one JSON line to a hub process, which is started when
 * it does not answer and replies with the new server's pid and port. That server leaves its
 * counters, messages and login attempts as files in the shared folder, and the accessors read them
 * afresh on each call. The hub also parses message files on request, and both ways end in the same
 * MimeNode tree. The loopback ports at the end need no hub.
 */
#include "support/SmtpServer.h"

#include "support/ChildProcess.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <functional>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace pellora::test {
namespace {

// Debian's interpreter, which sees python3-aiosmtpd whatever else is on PATH.
constexpr const char* kPython = "/usr/bin/python3";

fs::path ScriptPath() { return fs::path(PELLORA_SOURCE_DIR) / "tests" / "support" / "smtp_server.py"; }

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Two digits make one byte, so "4f4b" becomes "OK"; a single digit left at the end is ignored.
// Digits that are not hexadecimal make std::stoi throw.
std::string FromHex(const std::string& hex) {
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string TextOf(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Builds the tree recursively. The const [] of the JSON library needs the key to exist, so the
// script has to send each of these fields, with null where there is no value; TextOf turns null
// into an empty string. Only the payload may be left out.
MimeNode NodeFromJson(const json& node) {
    MimeNode result;
    for (const json& header : node.at("headers"))
        result.Headers.push_back({TextOf(header[0]), TextOf(header[1]), TextOf(header[2])});
    result.ContentType = TextOf(node["content_type"]);
    result.Charset = TextOf(node["charset"]);
    result.FileName = TextOf(node["filename"]);
    result.ContentId = TextOf(node["content_id"]);
    result.Disposition = TextOf(node["disposition"]);
    result.TransferEncoding = TextOf(node["transfer_encoding"]);
    if (node.contains("payload_hex")) result.Body = FromHex(TextOf(node["payload_hex"]));
    for (const json& part : node.at("parts")) result.Parts.push_back(NodeFromJson(part));
    return result;
}

std::vector<std::string> Sorted(const fs::path& folder, const std::string& prefix, const std::string& extension) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && entry.path().extension() == extension) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One hub per source tree: servers for every test process, forked from a
// Python process that has loaded aiosmtpd once.
std::string HubName() {
    // The user id keeps users apart and the path's hash keeps source trees apart. With at most 10
    // and 20 digits the name stays within 48 characters, which fits the socket address that
    // Connect copies it into without a length check.
    return "pellora-smtp-hub-" + std::to_string(::getuid()) + "-" +
           std::to_string(std::hash<std::string>{}(PELLORA_SOURCE_DIR));
}

// Owns one socket and closes it at the end. SOCK_CLOEXEC matters because AskHub may start the hub
// while a connection is still alive, and the hub must not inherit it.
class UnixConnection {
public:
    UnixConnection() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket failed");
    }
    ~UnixConnection() { ::close(fd_); }
    UnixConnection(const UnixConnection&) = delete;
    UnixConnection& operator=(const UnixConnection&) = delete;
    int Get() const { return fd_; }

    bool Connect(const std::string& abstractName) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A leading zero byte marks a Linux abstract name, which has no file to clean up. Each
        // byte within the length is part of such a name, so the length ends exactly after the last
        // character.
        std::memcpy(address.sun_path + 1, abstractName.data(), abstractName.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size());
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }

private:
    int fd_;
};

// Starts the hub with no tie to this process; it forks itself away at once.
void StartHub() { WaitForExit(SpawnQuiet({kPython, ScriptPath().string(), "hub", "--name", HubName()})); }

// Sends one request line to the hub, starting it when none answers, and returns its answer line.
std::string AskHub(const std::string& request) {
    // Retries with a new socket each time. While nothing answers, the wait is 20 ms a round, so
    // 300 rounds last about 6 seconds, and the hub is started at rounds 0, 100 and 200 to give
    // each start some 2 seconds to come up.
    for (int attempt = 0; attempt < 300; ++attempt) {
        UnixConnection connection;
        if (!connection.Connect(HubName())) {
            if (attempt % 100 == 0) StartHub();
            ::usleep(20000);
            continue;
        }
        // MSG_NOSIGNAL turns a connection closed by the hub into an error instead of a SIGPIPE
        // that would end the test. A partial send is given up and asked again.
        if (::send(connection.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
            continue;
        const std::string answer = ReadLine(connection.Get(), 15000);
        if (answer.find('\n') != std::string::npos) return answer;
        StartHub();  // the hub ended (idle, or its script changed) while we asked
    }
    throw std::runtime_error("the test SMTP hub does not answer");
}

// Has no destructor: whoever receives it must close fd.
struct BoundSocket {
    int fd = -1;
    int port = 0;
};

BoundSocket BindLoopback() {
    BoundSocket bound;
    bound.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bound.fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port. getsockname then writes the chosen one into the
    // same address, from which it is read below.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(bound.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(bound.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(bound.fd);
        throw std::runtime_error("could not bind a loopback port");
    }
    bound.port = ntohs(address.sin_port);
    return bound;
}

}  // namespace

std::optional<std::string> MimeNode::Header(std::string_view name) const {
    if (const MailHeader* header = RawHeader(name)) return header->Value;
    return std::nullopt;
}

// Gives the first match without regard to case. The pointer leads into Headers and holds only
// while the node lives and that list is unchanged.
const MailHeader* MimeNode::RawHeader(std::string_view name) const {
    for (const MailHeader& header : Headers)
        if (Lower(header.Name) == Lower(name)) return &header;
    return nullptr;
}

std::size_t MimeNode::HeaderCount(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(Headers.begin(), Headers.end(), [&](const MailHeader& header) {
        return Lower(header.Name) == Lower(name);
    }));
}

// Writes the content types as nested text: a multipart/mixed with two parts becomes
// "multipart/mixed(text/plain,image/png)", while a node without parts is just its type.
std::string MimeNode::Structure() const {
    std::string text = ContentType;
    if (Parts.empty()) return text;
    text += "(";
    for (std::size_t i = 0; i < Parts.size(); ++i) text += (i ? "," : "") + Parts[i].Structure();
    return text + ")";
}

// Searches the node itself first, then each part in depth before the next one. Unlike header
// names, the type must match in case.
const MimeNode* MimeNode::Find(std::string_view contentType) const {
    if (ContentType == contentType) return this;
    for (const MimeNode& part : Parts)
        if (const MimeNode* found = part.Find(contentType)) return found;
    return nullptr;
}

std::vector<const MimeNode*> MimeNode::Leaves() const {
    if (Parts.empty()) return {this};
    std::vector<const MimeNode*> leaves;
    for (const MimeNode& part : Parts)
        for (const MimeNode* leaf : part.Leaves()) leaves.push_back(leaf);
    return leaves;
}

// Made once per build folder and kept there, since every test is a process of its own.
const TestCertificate& TestCertificate::Get() {
    static const TestCertificate certificate = [] {
        const fs::path folder = fs::path(PELLORA_BINARY_DIR) / "test-smtp-certificate";
        const TestCertificate kept{folder / "cert.pem", folder / "key.pem"};
        if (fs::exists(kept.Certificate) && fs::exists(kept.Key)) return kept;
        // The certificate is made in a folder beside the final one, so that rename can move it in
        // a single step and no other process sees half of it. If another test was first, the
        // rename onto its filled folder fails, and that certificate is used instead.
        std::string pattern = folder.string() + ".XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        const fs::path made = pattern;
        const pid_t pid = SpawnQuiet({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", (made / "key.pem").string(),
                                 "-out", (made / "cert.pem").string(), "-days", "3650", "-subj", "/CN=localhost",
                                 "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-batch"});
        const bool ok = WaitForExit(pid) == 0;
        std::error_code ec;
        // Another test may have made it meanwhile; either certificate serves.
        if (!ok || (::rename(made.c_str(), folder.c_str()) != 0 && !fs::exists(kept.Certificate))) {
            fs::remove_all(made, ec);
            throw std::runtime_error("openssl could not make the test certificate");
        }
        fs::remove_all(made, ec);
        return kept;
    }();
    return certificate;
}

SmtpServer::SmtpServer(SmtpServerOptions options) {
    std::vector<std::string> args = {"--folder", folder_.Path().string()};
    // A token file takes precedence: with one set, the password, LoginWithoutTls and OnlyMechanism
    // are not passed on. RefuseFirstToken in turn counts only here.
    if (!options.OAuthTokensFile.empty()) {
        args.insert(args.end(), {"--user", options.User, "--oauth-tokens", options.OAuthTokensFile.string()});
        for (const std::string& mechanism : options.OAuthMechanisms)
            args.insert(args.end(), {"--oauth-mechanism", mechanism});
        if (options.RefuseFirstToken) args.push_back("--refuse-first-token");
    } else if (!options.User.empty()) {
        args.insert(args.end(), {"--user", options.User, "--password", options.Password});
        if (options.LoginWithoutTls) args.push_back("--auth-without-tls");
        if (!options.OnlyMechanism.empty()) args.insert(args.end(), {"--mechanism", options.OnlyMechanism});
    }
    if (options.Tls != SmtpTls::None) {
        const TestCertificate& certificate = TestCertificate::Get();
        args.insert(args.end(), {"--tls", options.Tls == SmtpTls::Implicit ? "implicit" : "starttls", "--cert",
                                 certificate.Certificate.string(), "--key", certificate.Key.string()});
        if (options.RequireStartTls) args.push_back("--require-starttls");
    }
    for (const std::string& refused : options.RefusedRecipients) args.insert(args.end(), {"--refuse", refused});
    if (options.Discard) args.push_back("--discard");
    if (options.CloseAfterMessage) args.push_back("--close-after-message");
    if (options.RequireQualifiedHelo) args.push_back("--require-qualified-helo");
    if (options.SmtpUtf8) args.push_back("--smtputf8");

    // dump() without indentation escapes line breaks inside strings, so the request stays one line
    // and the added newline ends it.
    const json answer = json::parse(AskHub(json(args).dump() + "\n"));
    if (!answer.contains("pid")) throw std::runtime_error("the test SMTP server did not start: " + answer.dump());
    pid_ = answer["pid"].get<pid_t>();
    port_ = answer["port"].get<int>();
}

SmtpServer::~SmtpServer() {
    // To kill, a pid of -1 means all processes the user may signal and 0 the caller's own group,
    // so neither may reach the call below.
    if (pid_ <= 0) return;
    // Every record is complete before the server answers, so nothing is lost by
    // ending it at once; it is the hub's child, so wait until it is gone.
    ::kill(pid_, SIGKILL);
    // waitpid works only for own children, so signal 0 is used to ask whether the process still
    // exists. The wait ends after 400 rounds of 5 ms, 2 seconds, even if it does.
    for (int waited = 0; waited < 400 && ::kill(pid_, 0) == 0; ++waited) ::usleep(5000);
}

namespace {
int CountIn(const fs::path& file) { return fs::exists(file) ? std::stoi(ReadFile(file)) : 0; }
}  // namespace

int SmtpServer::Connections() const { return CountIn(folder_.Path() / "connections"); }
int SmtpServer::Accepted() const { return CountIn(folder_.Path() / "accepted"); }

std::vector<ReceivedMessage> SmtpServer::Messages() const {
    std::vector<ReceivedMessage> messages;
    for (const std::string& name : Sorted(folder_.Path(), "msg-", ".json")) {
        const json record = json::parse(ReadFile(folder_.Path() / name));
        ReceivedMessage message;
        message.MailFrom = TextOf(record["mail_from"]);
        for (const json& recipient : record["rcpt_tos"]) message.Recipients.push_back(TextOf(recipient));
        message.Tls = record["tls"].get<bool>();
        message.Login = TextOf(record["login"]);
        message.Helo = TextOf(record["helo"]);
        message.SmtpUtf8 = record.value("smtputf8", false);
        message.Raw = ReadFile(folder_.Path() / fs::path(name).replace_extension(".eml"));
        message.Message = NodeFromJson(record["message"]);
        messages.push_back(std::move(message));
    }
    return messages;
}

std::vector<LoginAttempt> SmtpServer::LoginAttempts() const {
    std::vector<LoginAttempt> attempts;
    const fs::path log = folder_.Path() / "auth.jsonl";
    if (!fs::exists(log)) return attempts;
    const std::string text = ReadFile(log);
    std::size_t start = 0;
    // Reads one JSON object a line. A last line without a newline is still parsed, as substr stops
    // at the end of the text, and then the loop ends.
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const json attempt = json::parse(text.substr(start, end - start));
        attempts.push_back({TextOf(attempt["mechanism"]), TextOf(attempt["login"]), attempt["tls"].get<bool>(),
                            attempt["success"].get<bool>()});
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return attempts;
}

// Nothing holds the port after the close, so the caller can bind it. A test that needs it to stay
// taken uses RefusingPort.
int FreeLoopbackPort() {
    const BoundSocket bound = BindLoopback();
    ::close(bound.fd);
    return bound.port;
}

// The socket is bound but never listens, so connections are refused, and keeping it open stops
// others from taking the port.
RefusingPort::RefusingPort() {
    const BoundSocket bound = BindLoopback();
    fd_ = bound.fd;
    port_ = bound.port;
}

RefusingPort::~RefusingPort() { ::close(fd_); }

SilentPort::SilentPort() {
    const BoundSocket bound = BindLoopback();
    fd_ = bound.fd;
    port_ = bound.port;
    // The kernel completes the handshakes from its backlog; nobody ever reads or writes.
    if (::listen(fd_, 16) != 0) {
        ::close(fd_);
        // The destructor does not run when a constructor throws, so the socket is closed before
        // this.
        throw std::runtime_error("listen failed");
    }
}

SilentPort::~SilentPort() { ::close(fd_); }

// A listening socket is readable once a connection waits to be accepted. The timeout of 0 makes
// this a look without waiting.
bool SilentPort::Knocked() const {
    pollfd listening{fd_, POLLIN, 0};
    return ::poll(&listening, 1, 0) > 0;
}

// Sends an object with the key "parse", where a server request is an array of arguments. The
// answer is the root node itself, or an object with "error".
MimeNode ReadMessageFile(const fs::path& path) {
    const json answer = json::parse(AskHub(json{{"parse", path.string()}}.dump() + "\n"));
    if (answer.contains("error")) throw std::runtime_error("could not read " + path.string() + ": " + answer.dump());
    return NodeFromJson(answer);
}

}  // namespace pellora::test
