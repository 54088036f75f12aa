// A real SMTP server on loopback for tests: Debian's aiosmtpd, run by
// smtp_server.py beside this file, with optional login, TLS and refused
// recipients; plus ports that refuse connections or never answer, and the
// mail reader (Python's email package) that turns a message into a tree.
// Servers are forked from one Python process per source tree, the hub, so a
// server costs milliseconds instead of a Python start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "support/TempFolder.h"

namespace pellora::test {

struct MailHeader {
    std::string Name;
    std::string Value;  // decoded by the reader (RFC 2047 words turned into UTF-8)
    std::string Raw;    // as it stood in the message
};

// One MIME entity as a mail client sees it.
struct MimeNode {
    std::vector<MailHeader> Headers;
    std::string ContentType;  // "type/subtype" in lower case
    std::string Charset;
    std::string FileName;
    std::string ContentId;
    std::string Disposition;
    std::string TransferEncoding;
    std::string Body;  // a leaf's bytes after its transfer encoding is undone
    std::vector<MimeNode> Parts;

    // The first header of that name (any letter case).
    std::optional<std::string> Header(std::string_view name) const;
    const MailHeader* RawHeader(std::string_view name) const;
    std::size_t HeaderCount(std::string_view name) const;
    // The tree of content types, e.g. "multipart/mixed(text/plain,application/pdf)".
    std::string Structure() const;
    // Depth first, the first entity of that content type; nullptr when there is none.
    const MimeNode* Find(std::string_view contentType) const;
    std::vector<const MimeNode*> Leaves() const;
};

struct ReceivedMessage {
    std::string MailFrom;
    std::vector<std::string> Recipients;  // the envelope, as the server accepted it
    bool Tls = false;
    std::string Login;  // empty without a login
    std::string Helo;   // the name the client gave in EHLO or HELO
    bool SmtpUtf8 = false;  // MAIL FROM carried SMTPUTF8
    std::string Raw;
    MimeNode Message;
};

struct LoginAttempt {
    std::string Mechanism;
    std::string Login;
    bool Tls = false;
    bool Success = false;
};

enum class SmtpTls { None, StartTls, Implicit };

struct SmtpServerOptions {
    std::string User;  // with a user, the server offers AUTH PLAIN and LOGIN and requires a login
    std::string Password;
    bool LoginWithoutTls = false;  // offer AUTH on an unencrypted connection too
    std::string OnlyMechanism;     // "PLAIN" or "LOGIN": offer that one alone
    SmtpTls Tls = SmtpTls::None;
    bool RequireStartTls = false;
    std::vector<std::string> RefusedRecipients;  // answered with 550
    bool Discard = false;                        // accept without recording, for benchmarks
    bool CloseAfterMessage = false;              // hang up after each accepted message
    bool RequireQualifiedHelo = false;           // refuse recipients after a HELO name without a dot, as Postfix
    bool SmtpUtf8 = false;                       // offer SMTPUTF8
    // With a file, logins are by XOAUTH2 or OAUTHBEARER (User is the mailbox)
    // with a bearer token listed there by a TokenEndpoint.
    std::filesystem::path OAuthTokensFile;
    std::vector<std::string> OAuthMechanisms;    // offered; empty: both
    bool RefuseFirstToken = false;               // as a server does with a token it deems expired
};

// A self-signed certificate for 127.0.0.1 and localhost, made with openssl
// once per build folder.
struct TestCertificate {
    std::filesystem::path Certificate;
    std::filesystem::path Key;
    static const TestCertificate& Get();
};

class SmtpServer {
public:
    explicit SmtpServer(SmtpServerOptions options = {});
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    int Port() const { return port_; }
    // Every message accepted so far, in order of arrival.
    std::vector<ReceivedMessage> Messages() const;
    std::vector<LoginAttempt> LoginAttempts() const;
    // Connections and messages accepted so far (counted with Discard too).
    int Connections() const;
    int Accepted() const;

private:
    TempFolder folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A loopback port nobody is bound to at the moment of the call, for a
// program that is to listen on it later (a daemon's ApiPort).
int FreeLoopbackPort();

// A loopback port that is bound but not listening: connections are refused
// for as long as the object lives.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port whose connections are accepted but never answered.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    int Port() const { return port_; }
    // Whether a connection has come in: the kernel completed its handshake
    // before connect() returned to the caller, so no wait is needed.
    bool Knocked() const;

private:
    int fd_ = -1;
    int port_ = 0;
};

// Reads a message file with the same mail reader the server uses.
MimeNode ReadMessageFile(const std::filesystem::path& path);

}  // namespace pellora::test
