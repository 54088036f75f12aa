#include "server/mail/Mail.h"

#include "common/TextCase.h"
#include "server/mail/MailAddresses.h"
#include "server/mail/MailErrors.h"
#include "server/mail/MailServerConfig.h"
#include "server/mail/MimeMessage.h"
#include "server/mail/PickupFolderTransport.h"
#include "server/mail/SmtpConnectionCache.h"
#include "server/mail/SmtpTransport.h"
#include "server/settings/INIFile.h"

#include <atomic>
#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_set>

namespace pellora {
namespace {

enum class Stage { Settings, Component, Attachments, Configuration, Properties, Addressing, Sending };

std::string StageDescription(Stage stage, const std::string& description, const std::string& currentFile) {
    switch (stage) {
    case Stage::Settings: return "Could not load settings from the INI file.\r\n" + description;
    case Stage::Component:
        return "Could not create ADODB fields object. Pellora requires MDAC 2.5 or later installed on the SQL "
               "Server. Try upgrading or reinstalling MDAC libraries.\r\n" +
               description;
    case Stage::Attachments:
        return "Error adding attachments to the Message object.\r\nCurrent file: " + currentFile + "\r\n" +
               description;
    case Stage::Configuration:
        return "Error configuring parameters of the CDO.Configuration object.\r\n" + description;
    case Stage::Properties: return "Error setting properties on the Message object.\r\n" + description;
    case Stage::Addressing: return "Unknown Error \r\nError: " + description;
    case Stage::Sending: return "Error sending email.\r\n" + description;
    }
    return description;
}

// Quotes stay as they are, so the result fits element text but not an attribute value.
std::string EscapeHtml(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '&') escaped += "&amp;";
        else if (c == '<') escaped += "&lt;";
        else if (c == '>') escaped += "&gt;";
        else escaped += c;
    }
    return escaped;
}

// Attachments in order, then the inline images; `currentFile` follows the attachment entries.
void AddFiles(MimeMessage& message, const std::vector<std::string>& attachments,
              const std::vector<std::string>& inlineImages, std::string& currentFile) {
    for (const std::string& entry : attachments) {
        // Set before the call that may fail, so that RunStage, which holds a reference to this
        // string, can name the entry in its error.
        currentFile = entry;
        if (entry.empty()) continue;  // "a.pdf;" names one file, not two
        message.AddAttachment(entry);
    }
    for (const std::string& image : inlineImages) message.AddInlineImage(image);
}

std::unique_ptr<MailTransport> MakeTransport(const MailServerConfig& config) {
    if (config.UsesPickupFolder) return std::make_unique<PickupFolderTransport>(config.PickupFolder);
    return std::make_unique<SmtpTransport>(config.Smtp);
}

void SetProperties(MimeMessage& message, const INIFile& section, const MailMessage& m) {
    const std::string& fromAddress = m.FromAddress;
    const std::string sender = !fromAddress.empty() ? fromAddress : section.GetSetting("SenderEmail");
    if (sender.empty())
        throw PelloraError(kMailNoSender, ServerSource("Mail", "SendMail"),
                           "From address is not provided. You must either specify this parameter in the Pellora "
                           "Config file or pass it to sp_sendPLR");
    message.SetSender(ParseSingleAddress(sender, "From"));
    message.SetSubject(m.Subject);
    if (m.BodyPieces && m.Html)
        message.SetHtmlBody(*m.BodyPieces);
    else if (m.BodyPieces)
        message.SetTextBody(*m.BodyPieces);
    else if (m.Html)
        message.SetHtmlBody(m.Body);
    else
        message.SetTextBody(m.Body);
}

// One submission per To address, or one for the whole list. Blank entries
// address nobody and are left out.
std::vector<std::string> SubmissionList(const std::string& recipients, bool onePerRecipient) {
    if (!onePerRecipient) return {recipients};
    std::vector<std::string> entries = SplitText(recipients, kListSeparator);
    std::erase_if(entries, IsBlankText);
    // With blank entries only, the text still counts as one submission: an empty list would let
    // SubmitAll return without sending anything, as if it had succeeded. Otherwise blanks take no
    // index: entries a, blank, b give a index 0 and b index 1.
    if (entries.empty()) return {recipients};
    return entries;
}

// Every address once, in order: To, then Cc, then Bcc. Addresses are ASCII,
// so their lower-case form tells repeats apart in one pass.
std::vector<std::string> Envelope(const std::vector<Mailbox>& to, const std::vector<Mailbox>& cc,
                                  const std::vector<Mailbox>& bcc) {
    // The first spelling is the one kept: with X in To and x in Cc, the envelope holds X alone.
    std::vector<std::string> envelope;
    std::unordered_set<std::string> seen;
    for (const std::vector<Mailbox>* list : {&to, &cc, &bcc})
        for (const Mailbox& mailbox : *list)
            if (seen.insert(LowerText(mailbox.Address)).second) envelope.push_back(mailbox.Address);
    return envelope;
}

// The rows a "continue" run adds to Exceptions, removed again when nothing went out.
class ExceptionRows {
public:
    explicit ExceptionRows(std::vector<std::string>& rows)
        : rows_(rows), size_(rows.size()), last_(rows.empty() ? std::string() : rows.back()) {}

    void Add(const std::string& failure) {
        if (rows_.empty()) rows_.emplace_back();
        rows_.back() = OnOneLine(failure);
        rows_.emplace_back();
    }

    void Restore() {
        // Add only lengthens the list, so this cuts it back; the row that the first Add overwrote
        // gets its text from last_.
        rows_.resize(size_);
        if (size_ > 0) rows_.back() = last_;
    }

private:
    std::vector<std::string>& rows_;
    std::size_t size_;
    std::string last_;
};

// The addresses of every submission: copies are set once on the message, so
// with one submission per To address each copy recipient gets every one.
struct Addressing {
    std::vector<Mailbox> cc;
    std::vector<Mailbox> bcc;
    std::vector<std::string> submissions;
};

void CompleteWithDefaultDomain(const INIFile& section, std::string& to, std::string& cc, std::string& bcc) {
    // Changes the caller's strings in place, so a message sent again already carries the completed
    // addresses. Address parses these strings and must run afterwards.
    const std::string defaultDomain = section.GetSetting("DefaultDomain");
    if (defaultDomain.empty()) return;
    const std::string domain = DomainSuffix(defaultDomain);
    CompleteAddresses(to, domain);
    CompleteAddresses(cc, domain);
    CompleteAddresses(bcc, domain);
}

Addressing Address(MimeMessage& message, const std::string& recipients, const std::string& copyRecipients,
                   const std::string& blindCopyRecipients, const std::string& replyTo, bool onePerRecipient) {
    Addressing addressing;
    if (!replyTo.empty()) message.SetReplyTo(ParseAddressList(replyTo, "Reply-To"));
    if (!copyRecipients.empty()) {
        addressing.cc = ParseAddressList(copyRecipients, "Cc");
        message.SetCopyRecipients(addressing.cc);
    }
    // Bcc goes into the envelope only and is not set on the message, unlike Cc.
    if (!blindCopyRecipients.empty()) addressing.bcc = ParseAddressList(blindCopyRecipients, "Bcc");
    // To entries are split here but parsed in SubmitAll, so one that fails to parse fails as its
    // own submission, while such a Cc, Bcc or Reply-To stops the send before anything goes out.
    addressing.submissions = SubmissionList(recipients, onePerRecipient);
    return addressing;
}

// The To addresses of one submission; raises 50039 with the failure text
// "Error emailing to <entry>. ..." for an entry no server could take.
std::vector<Mailbox> ParseSubmission(const std::string& entry) {
    try {
        return ParseAddressList(entry, "To");
    } catch (const std::exception& e) {
        throw PelloraError(kMailSubmissionRefused, ServerSource("Mail", "Send"),
                           "Error emailing to " + entry + ". " + e.what());
    }
}

// Submits each entry in turn. A failure stops everything, or in "continue"
// mode becomes a row of Exceptions; when nothing at all went out, that is a
// failure too, which lets the caller try its other mail server.
std::atomic<std::uint64_t> processBytesSubmitted{0};

void SubmitAll(MailTransport& transport, const MimeMessage& message, const Addressing& addressing,
               ExceptionMode onFailure, std::vector<std::string>& exceptions, std::vector<std::size_t>& delivered,
               std::uint64_t& bytesSubmitted) {
    const bool continueMode = onFailure == ExceptionMode::Continue;
    ExceptionRows rows(exceptions);
    std::vector<std::string> failures;
    std::size_t unusable = 0;  // entries no server could take
    for (std::size_t i = 0; i < addressing.submissions.size(); ++i) {
        const std::string& entry = addressing.submissions[i];
        std::vector<Mailbox> to;
        try {
            to = ParseSubmission(entry);
        } catch (const PelloraError& e) {
            if (!continueMode) throw;
            rows.Add(e.Description());
            ++unusable;
            continue;
        }
        try {
            // In "continue" mode a refused address costs only its own copy.
            const RenderedMessage rendered = message.ForTransport(to);
            const std::vector<RefusedRecipient> refused = transport.Submit(
                message.Sender().Address, Envelope(to, addressing.cc, addressing.bcc), rendered, continueMode);
            delivered.push_back(i);
            bytesSubmitted += rendered.Size();
            processBytesSubmitted += rendered.Size();
            for (const RefusedRecipient& recipient : refused)
                rows.Add("Error emailing to " + recipient.Address + ". " + recipient.Description);
        } catch (const std::exception& e) {
            const std::string failure = "Error emailing to " + entry + ". " + e.what();
            if (!continueMode) throw PelloraError(kMailSubmissionRefused, ServerSource("Mail", "Send"), failure);
            rows.Add(failure);
            failures.push_back(failure);
        }
    }
    // Only when the server failed every entry it was given did nothing go
    // out, and the other server may do better.
    if (failures.empty() || failures.size() + unusable < addressing.submissions.size()) return;
    rows.Restore();
    std::string all;
    for (const std::string& failure : failures) all += (all.empty() ? "" : "\r\n") + failure;
    throw PelloraError(kMailSubmissionRefused, ServerSource("Mail", "Send"), all);
}

}  // namespace

bool RedirectAll(MailMessage& message, const std::string& redirectTo) {
    if (IsBlankText(redirectTo)) return false;
    message.Recipients = redirectTo;
    message.CopyRecipients.clear();
    message.BlindCopyRecipients.clear();
    return true;
}

ExceptionMode ParseExceptionMode(std::string_view text) {
    return EqualsIgnoreCase(text, "continue") ? ExceptionMode::Continue : ExceptionMode::Stop;
}

// The mail server a Mail object used last, with its open connection.
struct Mail::Server {
    Server(std::string name, const InstallFolder& home) : Name(std::move(name)), Section(home) {}
    // A kept SMTP connection goes back for the next request of the same settings.
    ~Server() {
        if (Transport && !CacheKey.empty()) SmtpConnectionCache::Give(CacheKey, std::move(Transport));
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    std::string Name;
    INIFile Section;
    std::unique_ptr<MailTransport> Transport;  // made, or taken from the cache, on first use
    std::string CacheKey;                      // empty: not an SMTP server, or no cache
};

Mail::Mail(InstallFolder home) : home_(std::move(home)) {}
Mail::~Mail() = default;
Mail::Mail(Mail&&) noexcept = default;
Mail& Mail::operator=(Mail&&) noexcept = default;

const INIFile& Mail::SectionFor(const std::string& mailServer) {
    // A repeated name reuses the section and its connection without reading the INI file again. A
    // call with another name destroys both, and with them the reference returned earlier.
    if (server_ && server_->Name == mailServer) return server_->Section;
    server_.reset();
    auto server = std::make_unique<Server>(mailServer, home_);
    // server_ is filled only after the load succeeds; if it throws, no half-loaded section stays
    // behind and the next call tries again.
    server->Section.LoadMailIni(mailServer);
    server_ = std::move(server);
    return server_->Section;
}

MailTransport& Mail::Transport() {
    if (server_->Transport) return *server_->Transport;
    const MailServerConfig config = ReadMailServerConfig(server_->Section, server_->Name, home_);
    if (!config.UsesPickupFolder && SmtpConnectionCache::Enabled()) {
        server_->CacheKey = SmtpConnectionCache::KeyOf(config.Smtp);
        server_->Transport = SmtpConnectionCache::Take(server_->CacheKey);
    }
    if (!server_->Transport) server_->Transport = MakeTransport(config);
    return *server_->Transport;
}

std::string UndeliveredRecipients(const std::string& recipients, bool onePerRecipient,
                                  const std::vector<std::size_t>& delivered) {
    if (!onePerRecipient || delivered.empty()) return recipients;
    std::vector<std::string> left;
    std::size_t position = 0;  // among the non-blank entries, as SubmissionList counts them
    for (std::string& entry : SplitText(recipients, kListSeparator)) {
        if (IsBlankText(entry)) continue;
        // Entries a, blank, b, c have positions 0, none, 1, 2, so with `delivered` holding 0 and 2
        // only b is left.
        if (!std::binary_search(delivered.begin(), delivered.end(), position)) left.push_back(std::move(entry));
        ++position;
    }
    return JoinText(left, kListSeparator);
}

std::string Mail::GetPath() const { return home_.Root().string(); }

std::string Mail::GetVersion() const { return PELLORA_VERSION; }

namespace {

// Runs one stage; a failure fills `error` as that stage reports it.
template <typename Body>
bool RunStage(CustomError& error, Stage stage, Body&& body, const std::string& currentFile = {}) {
    std::int32_t number = kMailLibraryFailure;
    std::string source = ServerSource("Mail", "SendMail");
    std::string description;
    try {
        body();
        return true;
    } catch (const PelloraError& e) {
        number = e.Number();
        // Only a settings failure keeps the source it was raised with; the other stages report the
        // common one set above.
        if (stage == Stage::Settings) source = e.Source();
        description = e.Description();
    } catch (const std::exception& e) {
        description = e.what();
    } catch (...) {
        description = "An unknown failure occurred.";
    }
    error.Number = number;
    error.Source = source;
    error.Description = StageDescription(stage, description, currentFile);
    return false;
}

}  // namespace

bool Mail::Send(MailMessage& m, const std::string& MailServer, std::vector<std::string>& Exceptions) {
    error_ = CustomError{};
    delivered_.clear();
    const INIFile* section = nullptr;
    std::unique_ptr<MimeMessage> message;
    MailTransport* transport = nullptr;
    std::string currentFile;
    Addressing addressing;

    const bool ready =
        RunStage(error_, Stage::Settings, [&] { section = &SectionFor(MailServer); }) &&
        RunStage(error_, Stage::Component, [&] { message = std::make_unique<MimeMessage>(); }) &&
        RunStage(
            error_, Stage::Attachments, [&] { AddFiles(*message, m.Attachments, m.InlineImages, currentFile); },
            currentFile) &&
        RunStage(error_, Stage::Configuration, [&] {
            transport = &Transport();
            if (m.Importance != 1) message->SetImportance(m.Importance);
            message->SetMessageIdLeft(m.MessageIdLeft);
        }) &&
        RunStage(error_, Stage::Properties,
                 [&] { SetProperties(*message, *section, m); }) &&
        RunStage(error_, Stage::Addressing, [&] {
            AddDebugLine(*message);
            CompleteWithDefaultDomain(*section, m.Recipients, m.CopyRecipients, m.BlindCopyRecipients);
            addressing = Address(*message, m.Recipients, m.CopyRecipients, m.BlindCopyRecipients, m.ReplyTo,
                                 m.OnePerRecipient);
        });
    if (!ready) return false;
    const bool sent = RunStage(error_, Stage::Sending, [&] {
        SubmitAll(*transport, *message, addressing, m.OnFailure, Exceptions, delivered_, bytesSubmitted_);
    });
    messagesSubmitted_ += delivered_.size();  // those before a failure went out too
    return sent;
}

bool Mail::Check(MailMessage& m, const std::string& MailServer) {
    error_ = CustomError{};
    const INIFile* section = nullptr;
    std::unique_ptr<MimeMessage> message;
    Addressing addressing;
    // Settings are the server's, not the message's, and may be mended before it goes.
    if (!RunStage(error_, Stage::Settings, [&] { section = &SectionFor(MailServer); })) {
        error_ = CustomError{};
        return true;
    }
    return RunStage(error_, Stage::Component, [&] { message = std::make_unique<MimeMessage>(); }) &&
           RunStage(error_, Stage::Configuration, [&] {
               if (m.Importance != 1) message->SetImportance(m.Importance);
           }) &&
           RunStage(error_, Stage::Properties,
                    [&] { SetProperties(*message, *section, m); }) &&
           RunStage(error_, Stage::Addressing, [&] {
               CompleteWithDefaultDomain(*section, m.Recipients, m.CopyRecipients, m.BlindCopyRecipients);
               addressing = Address(*message, m.Recipients, m.CopyRecipients, m.BlindCopyRecipients, m.ReplyTo,
                                    m.OnePerRecipient);
           }) &&
           RunStage(error_, Stage::Sending, [&] {
               for (const std::string& entry : addressing.submissions) ParseSubmission(entry);
           });
}

std::uint64_t Mail::BytesSubmittedByProcess() { return processBytesSubmitted.load(); }

void Mail::AddDebugLine(MimeMessage& message) const {
    if (debug_ < 0) {
        INIFile admin(home_);
        admin.LoadAdminIni();
        debug_ = EqualsIgnoreCase(admin.GetSetting("Debug"), "true") ? 1 : 0;
    }
    if (debug_ == 0) return;
    const std::string debugText = "Version " + GetVersion() + ". Path: " + GetPath();
    if (message.IsHtml())
        message.AppendToBody("<br><p>Debug Mode On: " + EscapeHtml(debugText) + "</p>");
    else
        message.AppendToBody("\r\n\r\nDebug Mode On: " + debugText);
}

}  // namespace pellora
