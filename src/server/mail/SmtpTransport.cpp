#include "server/mail/SmtpTransport.h"

#include "common/CurlHandles.h"
#include "common/Error.h"
#include "common/TextCase.h"
#include "common/TextTools.h"
#include "server/mail/MailAddresses.h"
#include "server/mail/MailErrors.h"
#include "server/mail/TokenSource.h"
#include "common/WipeSecret.h"

#include "common/FileDescriptor.h"
#include "common/TerminalText.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <set>
#include <sstream>

namespace pellora {
namespace {

// Serves the failures found while the transport is being set up, which carry an error number.
// Failures of a single message are thrown as SubmissionError from Submit instead.
[[noreturn]] void FailSetup(std::int32_t number, const std::string& description) {
    throw PelloraError(number, ServerSource("Mail", "SendMail"), description);
}

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

AddressList Resolve(const char* host, const char* service, int flags, int type) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, service, &hints, &found) != 0) found = nullptr;
    return AddressList(found, &::freeaddrinfo);
}

// The host's fully qualified name, when it has one.
std::optional<std::string> QualifiedHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    std::string best = name;
    if (const AddressList found = Resolve(name, nullptr, AI_CANONNAME, SOCK_STREAM); found && found->ai_canonname)
        if (std::string(found->ai_canonname).find('.') != std::string::npos) best = found->ai_canonname;
    if (best.find('.') == std::string::npos || !IsHeloName(best)) return std::nullopt;
    return best;
}

// The address the connection to the server leaves from, as an address
// literal: a datagram socket "connected" to the server sends nothing, yet the
// kernel picks the local address of that route.
std::optional<std::string> LocalAddressLiteral(const SmtpSettings& settings) {
    const std::string port = std::to_string(settings.Port);
    const AddressList found = Resolve(settings.Host.c_str(), port.c_str(), 0, SOCK_DGRAM);
    for (const addrinfo* address = found.get(); address; address = address->ai_next) {
        FileDescriptor probe(::socket(address->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!probe.Valid() || ::connect(probe.Get(), address->ai_addr, address->ai_addrlen) != 0) continue;
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (local.ss_family == AF_INET &&
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text))
            return "[" + std::string(text) + "]";
        if (local.ss_family == AF_INET6 &&
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, text, sizeof text))
            return "[IPv6:" + std::string(text) + "]";
    }
    return std::nullopt;
}

// EHLO's argument as RFC 5321 asks: HeloName, else the qualified host name,
// else the address literal of the local end; servers refuse a bare host name.
std::string HelloName(const SmtpSettings& settings) {
    if (!settings.HeloName.empty()) return settings.HeloName;
    if (std::optional<std::string> name = QualifiedHostName()) return *name;
    if (std::optional<std::string> literal = LocalAddressLiteral(settings)) return *literal;
    return "[127.0.0.1]";
}

// Stream formatting drops trailing zeros, so 30.0 reads "30" and 2.5 reads "2.5", where
// std::to_string would give "30.000000".
std::string FormatSeconds(double seconds) {
    std::ostringstream text;
    text << seconds;
    return text.str();
}

// The commands sent and the replies received during one submission, kept to
// say which step the server refused. Login data is never kept.
class SmtpDialog {
public:
    // Forgets the last submission; what the server offered stays while its connection is kept.
    void Reset() {
        std::set<std::string> offered = std::move(offered_);
        const std::uint64_t sizeLimit = sizeLimit_;
        *this = SmtpDialog{};
        offered_ = std::move(offered);
        sizeLimit_ = sizeLimit;
    }

    void Sent(std::string_view data) {
        const std::string line(TrimEnd(data, kLineEnds));
        static constexpr std::string_view kCommands[] = {"EHLO", "HELO",     "MAIL FROM:", "RCPT TO:", "DATA",
                                                         "QUIT", "STARTTLS", "RSET",       "NOOP"};
        if (StartsWithIgnoreCase(line, "AUTH")) {
            const std::size_t end = line.find(' ', 5);
            lastCommand_ = line.substr(0, end);
        } else if (std::any_of(std::begin(kCommands), std::end(kCommands),
                               [&](std::string_view command) { return StartsWithIgnoreCase(line, command); })) {
            lastCommand_ = line;
            if (StartsWithIgnoreCase(line, "EHLO")) {
                offered_.clear();
                sizeLimit_ = 0;
            }
            if (StartsWithIgnoreCase(line, "DATA")) sentData_ = true;
        } else {
            lastCommand_ = "(login data)";
        }
    }

    // One call may bring several lines, so the data is split at line feeds; a last piece without
    // one still counts as a line.
    void Received(std::string_view data) {
        std::size_t start = 0;
        while (start < data.size()) {
            std::size_t end = data.find('\n', start);
            if (end == std::string_view::npos) end = data.size();
            ReceivedLine(std::string(TrimEnd(data.substr(start, end - start), kLineEnds)));
            start = end + 1;
        }
    }

    const std::string& RefusedCommand() const { return refusedCommand_; }
    // Every RCPT TO the server refused, with its reply, in order.
    const std::vector<std::pair<std::string, std::string>>& RefusedRecipients() const { return refusedRecipients_; }
    // Whether the message itself was begun: after that, a lost connection may
    // still have delivered it, so the submission is never repeated.
    bool SentData() const { return sentData_; }
    const std::string& RefusedReply() const { return refusedReply_; }
    // The EHLO keywords of the connection, in capitals ("SMTPUTF8", "AUTH").
    bool Offers(std::string_view keyword) const { return offered_.contains(std::string(keyword)); }
    bool OffersLogin(std::string_view mechanism) const { return offered_.contains("AUTH " + std::string(mechanism)); }
    // The base64 text of a 334 reply to login data: how an OAuth server says why it refused a token.
    const std::string& LoginChallenge() const { return challenge_; }
    // The largest message the server takes (EHLO's SIZE); 0: it names none.
    std::uint64_t SizeLimit() const { return sizeLimit_; }

private:
    void Learn(const std::string& line) {
        std::string keywords = UpperText(line.substr(4));
        offered_.insert(keywords.substr(0, keywords.find(' ')));
        if (keywords.starts_with("SIZE ")) sizeLimit_ = std::strtoull(keywords.c_str() + 5, nullptr, 10);
        if (keywords.starts_with("AUTH ") || keywords.starts_with("AUTH="))
            for (const std::string& mechanism : SplitText(keywords.substr(5), ' '))
                if (!mechanism.empty()) offered_.insert("AUTH " + mechanism);
    }

    void ReceivedLine(const std::string& line) {
        if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, ::isdigit)) return;
        if (StartsWithIgnoreCase(lastCommand_, "EHLO") && line.starts_with("250") && line.size() > 4) Learn(line);
        if (lastCommand_ == "(login data)" && line.starts_with("334 ") && line.size() > 4) challenge_ = line.substr(4);
        pending_ += (pending_.empty() ? "" : " ") + line;
        if (line.size() > 3 && line[3] == '-') return;
        // A refused EHLO only makes libcurl fall back to HELO; QUIT ends the session anyway.
        const bool negotiation = StartsWithIgnoreCase(lastCommand_, "EHLO") || StartsWithIgnoreCase(lastCommand_, "QUIT");
        if ((line[0] == '4' || line[0] == '5') && !negotiation) {
            refusedCommand_ = lastCommand_;
            refusedReply_ = pending_;
            if (StartsWithIgnoreCase(lastCommand_, "RCPT TO:")) refusedRecipients_.emplace_back(lastCommand_, pending_);
        }
        pending_.clear();
    }

    std::string lastCommand_;
    std::string pending_;
    std::string refusedCommand_;
    std::string refusedReply_;
    std::vector<std::pair<std::string, std::string>> refusedRecipients_;
    bool sentData_ = false;
    std::set<std::string> offered_;
    std::uint64_t sizeLimit_ = 0;
    std::string challenge_;
};

}  // namespace

struct SmtpTransport::Session {
    std::unique_ptr<CURL, CurlEasyDeleter> handle;
    SmtpDialog dialog;
    char errors[CURL_ERROR_SIZE] = {};
    const RenderedMessage* body = nullptr;
    // Opened at the first read of a transfer: a message written as it is
    // sent costs nothing when the server refuses before DATA.
    std::optional<RenderedMessage::Reader> reader;
    std::exception_ptr unreadable;  // why the message could not be read to its end
    std::uint64_t sent = 0;         // bytes of the message handed to libcurl
    bool overSize = false;          // ... past the server's SIZE
    bool needsUtf8 = false;     // an address of this submission has a Unicode local part
    bool refusedUtf8 = false;   // ... and the server does not offer SMTPUTF8

    // Runs once the server has greeted, before MAIL FROM: the last moment to
    // refuse an envelope the server cannot take.
    static int OnPrerequest(void* user, char*, char*, int, int) {
        auto* session = static_cast<Session*>(user);
        session->refusedUtf8 = session->needsUtf8 && !session->dialog.Offers("SMTPUTF8");
        return session->refusedUtf8 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
    }

    // Only protocol lines are passed on. libcurl reports the message content under another type,
    // so text in a mail that looks like a command or reply does not reach the record. The data has
    // no terminator, hence the explicit size.
    static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
        auto* session = static_cast<Session*>(user);
        if (type == CURLINFO_HEADER_OUT) session->dialog.Sent({data, size});
        if (type == CURLINFO_HEADER_IN) session->dialog.Received({data, size});
        return 0;
    }

    static size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
        auto* session = static_cast<Session*>(user);
        try {
            if (!session->reader) session->reader.emplace(session->body->Open());
            const std::size_t taken = session->reader->Read(buffer, size * count);
            session->sent += taken;
            // A message of unknown size declared no SIZE: the server's limit is
            // kept here, so that no more than that is sent in vain.
            const std::uint64_t limit = session->dialog.SizeLimit();
            session->overSize = limit > 0 && session->sent > limit;
            return session->overSize ? CURL_READFUNC_ABORT : taken;
        } catch (...) {
            // Aborted, the transfer ends without the final ".": nothing half made is delivered.
            session->unreadable = std::current_exception();
            return CURL_READFUNC_ABORT;
        }
    }
};

namespace {

// libcurl before 8.2 spells the option with three L.
#if LIBCURL_VERSION_NUM >= 0x080200
constexpr CURLoption kAllowRefusedRecipients = CURLOPT_MAIL_RCPT_ALLOWFAILS;
#else
constexpr CURLoption kAllowRefusedRecipients = CURLOPT_MAIL_RCPT_ALLLOWFAILS;
#endif

std::string BuildUrl(const SmtpSettings& settings) {
    std::unique_ptr<CURLU, CurlUrlDeleter> url(Curl().url());
    if (!url) FailSetup(kMailLibraryFailure, "libcurl could not make an address for the SMTP server.");
    std::string host = settings.Host;
    if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
    const std::string port = std::to_string(settings.Port);
    const std::string path = "/" + HelloName(settings);
    if (Curl().url_set(url.get(), CURLUPART_SCHEME, settings.Security == SmtpSecurity::Tls ? "smtps" : "smtp", 0) ||
        Curl().url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) ||
        Curl().url_set(url.get(), CURLUPART_PORT, port.c_str(), 0) ||
        Curl().url_set(url.get(), CURLUPART_PATH, path.c_str(), CURLU_URLENCODE))
        FailSetup(kMailBadServerSetting, "Parameter RemoteServerName (" + settings.Host +
                                             ") is not a valid host name. Please check configuration settings for "
                                             "Pellora.");
    char* text = nullptr;
    if (Curl().url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
        FailSetup(kMailLibraryFailure, "libcurl could not make an address for the SMTP server.");
    std::unique_ptr<char, CurlTextDeleter> owned(text);
    return owned.get();
}

// A login only ever travels encrypted, unless SmtpSecurity is "none".
curl_usessl TlsRequirement(const SmtpSettings& settings) {
    switch (settings.Security) {
    case SmtpSecurity::None: return CURLUSESSL_NONE;
    // Without a login, encryption is used if offered and the mail goes in clear text otherwise.
    // With a login, a server that offers no STARTTLS makes the transfer fail before the password
    // is sent.
    case SmtpSecurity::Auto: return settings.AuthenticationMethod == 0 ? CURLUSESSL_TRY : CURLUSESSL_ALL;
    case SmtpSecurity::StartTls:
    case SmtpSecurity::Tls: return CURLUSESSL_ALL;
    }
    return CURLUSESSL_ALL;
}

const char* LoginOptions(int method) {
    if (method == kOAuthAuthentication) return "AUTH=XOAUTH2";
    return method == 2 ? "AUTH=NTLM" : "AUTH=PLAIN;AUTH=LOGIN";
}

const char* MechanismNames(int method) {
    if (method == kOAuthAuthentication) return "XOAUTH2 or OAUTHBEARER";
    return method == 2 ? "NTLM" : "PLAIN or LOGIN";
}

// An OAuth server's refusal, base64 JSON such as {"status":"401","schemes":"bearer"}, in words.
std::string DecodedChallenge(const std::string& challenge) {
    if (challenge.empty()) return {};
    gsize length = 0;
    std::unique_ptr<guchar, decltype(&g_free)> bytes(g_base64_decode(challenge.c_str(), &length), &g_free);
    if (!bytes) return {};
    return " (" + ForTerminal(std::string_view(reinterpret_cast<const char*>(bytes.get()), length)) + ")";
}

// Covers the codes that share one TLS message in Describe. CURLE_USE_SSL_FAILED is absent because
// Describe answers it earlier with advice of its own.
bool IsTlsFailure(CURLcode code) {
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED: return true;
    default: return false;
    }
}

// The address inside "MAIL FROM:<...>" or "RCPT TO:<...>".
std::string AddressOf(const std::string& command) {
    // For "RCPT TO:<ann>" the brackets stand at 8 and 12, so 12 - 8 - 1 = 3 characters are taken
    // from position 9. Parameters behind the closing bracket fall away, and a command without both
    // brackets is returned whole.
    const std::size_t open = command.find('<');
    const std::size_t close = command.find('>', open);
    return open == std::string::npos || close == std::string::npos ? command
                                                                    : command.substr(open + 1, close - open - 1);
}

}  // namespace

SmtpTransport::SmtpTransport(SmtpSettings settings)
    : settings_(std::move(settings)), session_(std::make_unique<Session>()) {
    url_ = BuildUrl(settings_);
    session_->handle.reset(Curl().easy_init());
    CURL* handle = session_->handle.get();
    if (!handle) FailSetup(kMailLibraryFailure, "libcurl could not start an SMTP session.");

    Curl().easy_setopt(handle, CURLOPT_URL, url_.c_str());
    Curl().easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    Curl().easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    Curl().easy_setopt(handle, CURLOPT_READFUNCTION, &Session::OnRead);
    Curl().easy_setopt(handle, CURLOPT_READDATA, session_.get());
    Curl().easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    Curl().easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &Session::OnDebug);
    Curl().easy_setopt(handle, CURLOPT_DEBUGDATA, session_.get());
    Curl().easy_setopt(handle, CURLOPT_ERRORBUFFER, session_->errors);

    Curl().easy_setopt(handle, CURLOPT_USE_SSL, static_cast<long>(TlsRequirement(settings_)));
    Curl().easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    Curl().easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    Curl().easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.CAFile.empty()) Curl().easy_setopt(handle, CURLOPT_CAINFO, settings_.CAFile.c_str());

    Curl().easy_setopt(handle, CURLOPT_PREREQFUNCTION, &Session::OnPrerequest);
    Curl().easy_setopt(handle, CURLOPT_PREREQDATA, session_.get());

    if (settings_.AuthenticationMethod != 0) {
        Curl().easy_setopt(handle, CURLOPT_USERNAME, settings_.Username.c_str());
        Curl().easy_setopt(handle, CURLOPT_LOGIN_OPTIONS, LoginOptions(settings_.AuthenticationMethod));
    }
    if (settings_.AuthenticationMethod == kOAuthAuthentication)
        tokens_ = std::make_unique<TokenSource>(settings_.OAuth, settings_.Username);
    else if (settings_.AuthenticationMethod != 0)
        Curl().easy_setopt(handle, CURLOPT_PASSWORD, settings_.Password.c_str());

    if (settings_.TimeoutSeconds > 0) {
        const long milliseconds = std::max(1L, std::lround(settings_.TimeoutSeconds * 1000));
        const long seconds = static_cast<long>(std::ceil(settings_.TimeoutSeconds));
        Curl().easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, milliseconds);
        Curl().easy_setopt(handle, CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds);
        Curl().easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        Curl().easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, seconds);
    }
}

SmtpTransport::~SmtpTransport() { WipeSecret(bearer_); }

std::string SmtpTransport::ServerName() const { return settings_.Host + ":" + std::to_string(settings_.Port); }

std::vector<RefusedRecipient> SmtpTransport::Submit(const std::string& sender,
                                                    const std::vector<std::string>& recipients,
                                                    const RenderedMessage& message, bool keepGoingPastRefusals) {
    if (recipients.empty()) throw SubmissionError("The message has no recipients.");
    // The envelope goes into SMTP commands as it is: nothing but a plain address may pass.
    if (!IsPlainAddress(sender)) throw SubmissionError("The sender " + sender + " is not a valid e-mail address.");
    std::unique_ptr<curl_slist, CurlListDeleter> rcpt;
    for (const std::string& recipient : recipients) {
        if (!IsPlainAddress(recipient))
            throw SubmissionError("The recipient " + recipient + " is not a valid e-mail address.");
        curl_slist* longer = Curl().slist_append(rcpt.get(), ("<" + recipient + ">").c_str());
        if (!longer) throw SubmissionError("Out of memory while addressing the message.");
        (void)rcpt.release();
        rcpt.reset(longer);
    }

    Session& session = *session_;
    CURL* handle = session.handle.get();
    session.body = &message;
    session.needsUtf8 = HasUnicodeLocalPart(sender) || std::any_of(recipients.begin(), recipients.end(),
                                                                   [](const auto& r) { return HasUnicodeLocalPart(r); });
    const std::string from = "<" + sender + ">";
    Curl().easy_setopt(handle, CURLOPT_MAIL_FROM, from.c_str());
    Curl().easy_setopt(handle, CURLOPT_MAIL_RCPT, rcpt.get());
    // Unknown (-1) for a message written as it is sent: no SIZE is declared,
    // and the server judges the size once the message is in.
    const std::optional<std::uint64_t> size = message.KnownSize();
    Curl().easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, size ? static_cast<curl_off_t>(*size) : curl_off_t{-1});
    // However the submission ends, the writer of the last reading is done before it returns.
    const struct EndReading {
        Session& session;
        ~EndReading() {
            session.reader.reset();
            session.body = nullptr;
        }
    } endReading{session};
    Curl().easy_setopt(handle, kAllowRefusedRecipients, keepGoingPastRefusals ? 1L : 0L);
    CURLcode result = CURLE_OK;
    try {
        if (tokens_) UseToken(tokens_->Token());
        result = static_cast<CURLcode>(Perform(false));
        // The kept connection was closed by the server between messages: once more on a new one.
        if (result != CURLE_OK && DroppedWhileIdle(result)) result = static_cast<CURLcode>(Perform(true));
        if (result == CURLE_LOGIN_DENIED && tokens_) result = static_cast<CURLcode>(RetryOAuthLogin());
    } catch (const TokenError& e) {
        Curl().easy_setopt(handle, CURLOPT_MAIL_RCPT, static_cast<curl_slist*>(nullptr));
        throw SubmissionError("Pellora could not get an OAuth 2.0 token for the SMTP server " + ServerName() + ": " +
                              e.what());
    }
    if (result == CURLE_ABORTED_BY_CALLBACK && session.refusedUtf8) {
        std::string address = sender;
        for (const std::string& recipient : recipients)
            if (!HasUnicodeLocalPart(address) && HasUnicodeLocalPart(recipient)) address = recipient;
        Curl().easy_setopt(handle, CURLOPT_MAIL_RCPT, static_cast<curl_slist*>(nullptr));
        throw SubmissionError("The SMTP server " + ServerName() + " does not offer SMTPUTF8, which the address " +
                              address + " needs: its local part is not ASCII. Send to an ASCII address, or through a "
                              "server that offers SMTPUTF8.");
    }
    Curl().easy_setopt(handle, CURLOPT_MAIL_RCPT, static_cast<curl_slist*>(nullptr));
    Curl().easy_setopt(handle, kAllowRefusedRecipients, 0L);
    // The message's own failure (a file cut short), not the aborted transfer it caused.
    if (result != CURLE_OK && session.unreadable) std::rethrow_exception(session.unreadable);
    if (result != CURLE_OK && session.overSize)
        throw SubmissionError("The message is larger than the " + std::to_string(session.dialog.SizeLimit()) +
                              " bytes the SMTP server " + ServerName() + " takes (its SIZE); it was not sent.");
    if (result != CURLE_OK) throw SubmissionError(Describe(result));
    std::vector<RefusedRecipient> refused;
    for (const auto& [command, reply] : session.dialog.RefusedRecipients())
        refused.push_back({AddressOf(command), "The SMTP server " + ServerName() + " refused the recipient " +
                                                   AddressOf(command) + ": " + reply + "."});
    return refused;
}

int SmtpTransport::Perform(bool freshConnection) {
    Session& session = *session_;
    session.dialog.Reset();
    session.errors[0] = '\0';
    session.reader.reset();  // a transfer tried again reads the message from its start
    session.unreadable = nullptr;
    session.sent = 0;
    session.overSize = false;
    session.refusedUtf8 = false;
    CURL* handle = session.handle.get();
    if (freshConnection) Curl().easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    const CURLcode result = Curl().easy_perform(handle);
    if (freshConnection) Curl().easy_setopt(handle, CURLOPT_FRESH_CONNECT, 0L);
    return result;
}

void SmtpTransport::UseToken(std::string token) {
    WipeSecret(bearer_);
    bearer_ = std::move(token);
    Curl().easy_setopt(session_->handle.get(), CURLOPT_XOAUTH2_BEARER, bearer_.c_str());
}

// Once more after a refused OAuth login: by OAUTHBEARER when the server offers
// only that, or with a new token when it refused the one it was given (it may
// have expired sooner than the endpoint said).
int SmtpTransport::RetryOAuthLogin() {
    const SmtpDialog& dialog = session_->dialog;
    const std::string& refused = dialog.RefusedCommand();
    const bool tokenRefused = refused.starts_with("AUTH") || refused == "(login data)" || !dialog.LoginChallenge().empty();
    if (!tokenRefused) {
        if (dialog.OffersLogin("XOAUTH2") || !dialog.OffersLogin("OAUTHBEARER")) return CURLE_LOGIN_DENIED;
        Curl().easy_setopt(session_->handle.get(), CURLOPT_LOGIN_OPTIONS, "AUTH=OAUTHBEARER");
        return Perform(true);
    }
    UseToken(tokens_->Renew(bearer_));
    return Perform(true);
}

bool SmtpTransport::DroppedWhileIdle(int curlCode) const {
    long connections = 0;
    Curl().easy_getinfo(session_->handle.get(), CURLINFO_NUM_CONNECTS, &connections);
    if (connections != 0 || session_->dialog.SentData()) return false;  // a new connection, or the message begun
    const auto result = static_cast<CURLcode>(curlCode);
    if (result == CURLE_SEND_ERROR || result == CURLE_RECV_ERROR || result == CURLE_GOT_NOTHING) return true;
    // 421: the server is closing the channel, as servers do with idle connections.
    return session_->dialog.RefusedReply().starts_with("421");
}

std::string SmtpTransport::Describe(int curlCode) const {
    const auto result = static_cast<CURLcode>(curlCode);
    const std::string server = "The SMTP server " + ServerName();
    const std::string detail = session_->errors[0] ? session_->errors : Curl().easy_strerror(result);
    const SmtpDialog& dialog = session_->dialog;
    const std::string& refused = dialog.RefusedCommand();
    switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return server + " " + std::string(kMailNotReached) + ": its name could not be resolved: " + detail + ".";
    case CURLE_COULDNT_CONNECT:
        return server + " refused the connection or " + std::string(kMailNotReached) + ": " + detail + ".";
    case CURLE_OPERATION_TIMEDOUT:
        return server + " did not answer within the time-out of " + FormatSeconds(settings_.TimeoutSeconds) +
               " seconds: " + detail + ".";
    case CURLE_LOGIN_DENIED:
        if (settings_.AuthenticationMethod == kOAuthAuthentication &&
            (refused.starts_with("AUTH") || refused == "(login data)" || !dialog.LoginChallenge().empty()))
            return server + " refused the OAuth 2.0 token for " + settings_.Username + ": " +
                   (dialog.RefusedReply().empty() ? "it answered" : dialog.RefusedReply()) +
                   DecodedChallenge(dialog.LoginChallenge()) + ".";
        if (refused.starts_with("AUTH") || refused == "(login data)")
            return server + " refused the login of user " + settings_.Username + ": " + dialog.RefusedReply() + ".";
        return server + " offers no login mechanism that Pellora is set to use (" +
               MechanismNames(settings_.AuthenticationMethod) + "): " + detail + ".";
    case CURLE_USE_SSL_FAILED:
        if (settings_.Security == SmtpSecurity::Auto)
            return server + " does not offer STARTTLS, and Pellora sends a login only over an encrypted "
                            "connection. Set SmtpSecurity=none in the mail server section to allow an unencrypted "
                            "login.";
        return server + " does not offer STARTTLS, which SmtpSecurity=starttls requires.";
    default: break;
    }
    if (IsTlsFailure(result)) return "The TLS connection to the SMTP server " + ServerName() + " failed: " + detail + ".";
    if (StartsWithIgnoreCase(refused, "RCPT TO:"))
        return server + " refused the recipient " + AddressOf(refused) + ": " + dialog.RefusedReply() + ".";
    if (StartsWithIgnoreCase(refused, "MAIL FROM:"))
        return server + " refused the sender " + AddressOf(refused) + ": " + dialog.RefusedReply() + ".";
    if (StartsWithIgnoreCase(refused, "DATA"))
        return server + " refused the message: " + dialog.RefusedReply() + ".";
    if (!refused.empty()) return server + " answered " + refused + " with: " + dialog.RefusedReply() + ".";
    return server + " failed: " + detail + ".";
}

}  // namespace pellora
