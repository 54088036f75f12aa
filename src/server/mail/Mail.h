// The public mail sender: Send turns one finished message into mail through
// one mail server section of the settings file, once or once per To address.
// It never raises; a failure leaves false and the error record, so that the
// caller can choose its fail-over.
#pragma once

#include "common/Error.h"
#include "common/InstallFolder.h"
#include "common/SpooledText.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

class INIFile;
class MailTransport;
class MimeMessage;

// What a failed submission does: ends the sending, or becomes an exception row.
enum class ExceptionMode { Stop, Continue };

// "continue" in any letter case; anything else stops.
ExceptionMode ParseExceptionMode(std::string_view text);

// One finished message, as a request composes it.
struct MailMessage {
    std::string Recipients;           // ";"-separated; one submission, or one per entry
    std::string CopyRecipients;
    std::string BlindCopyRecipients;
    std::string ReplyTo;
    std::string FromAddress;          // empty: the mail server's SenderEmail
    std::string Subject;
    std::string Body;
    bool Html = false;                // else plain text
    std::vector<std::string> Attachments;   // files; empty entries name nothing
    std::vector<std::string> InlineImages;  // files, referenced from the body by name
    bool OnePerRecipient = false;
    std::int16_t Importance = 1;      // 0 low, 1 normal, 2 high
    ExceptionMode OnFailure = ExceptionMode::Stop;
    // Letters, digits, "." and "-" only; empty: a new Message-ID per message.
    std::string MessageIdLeft;
    // A body with spooled pieces, in place of Body (then empty).
    std::shared_ptr<const TextPieces> BodyPieces = nullptr;
};

// RedirectAllEmailTo of a SQL Server section: when it is not blank, the
// message goes to that list alone, without copies. True when it applied.
bool RedirectAll(MailMessage& message, const std::string& redirectTo);

// One object serves every message of a request: it keeps the settings and the
// open connection of the last mail server it used, so that a loop of
// messages through one server makes one connection (libcurl opens a new one
// when the server has closed it).
class Mail {
public:
    explicit Mail(InstallFolder home);
    ~Mail();
    Mail(Mail&&) noexcept;
    Mail& operator=(Mail&&) noexcept;

    // Sends `message` through the mail server section `MailServer`. Its
    // Recipients, CopyRecipients and BlindCopyRecipients come back completed
    // with the server's DefaultDomain; in "continue" mode the failure of each
    // submission is written into the last row of Exceptions, which then gains
    // an empty row.
    bool Send(MailMessage& message, const std::string& MailServer, std::vector<std::string>& Exceptions);

    // Every check Send makes of `message` before it submits anything (the
    // server's settings, sender, subject, importance, every address), without
    // reading a file or reaching the server: false with the error Send would
    // report in "stop" mode. A server section that cannot be loaded is no
    // fault of the message: nothing is judged then.
    bool Check(MailMessage& message, const std::string& MailServer);

    // Of the submissions of the last Send (the non-blank To entries one by
    // one, or the whole list as one), the positions of those that went out.
    const std::vector<std::size_t>& DeliveredSubmissions() const { return delivered_; }

    // The size of every message this object handed over, in bytes, since it was made.
    std::uint64_t BytesSubmitted() const { return bytesSubmitted_; }
    // The same for every Mail object of this process.
    static std::uint64_t BytesSubmittedByProcess();
    // How many messages this object handed over since it was made.
    std::uint64_t MessagesSubmitted() const { return messagesSubmitted_; }

    std::string GetPath() const;
    std::string GetVersion() const;

    std::int32_t ErrorNumber() const { return error_.Number; }
    const std::string& ErrorSource() const { return error_.Source; }
    const std::string& ErrorDescription() const { return error_.Description; }
    const std::string& ErrorDetails() const { return error_.Details; }
    const CustomError& Error() const { return error_; }

private:
    // With Debug "true" in the administration section, the body ends with the version and the path.
    void AddDebugLine(MimeMessage& message) const;

    struct Server;
    // The section of `mailServer`, loaded once while the same server is used.
    const INIFile& SectionFor(const std::string& mailServer);
    MailTransport& Transport();

    InstallFolder home_;
    CustomError error_;
    std::unique_ptr<Server> server_;
    std::vector<std::size_t> delivered_;
    std::uint64_t bytesSubmitted_ = 0;
    std::uint64_t messagesSubmitted_ = 0;
    mutable int debug_ = -1;  // the administration section's Debug, read once
};

// `recipients` without the To entries that `delivered` (DeliveredSubmissions)
// names: what another mail server still has to send. With one submission for
// the whole list, nothing was sent unless all was.
std::string UndeliveredRecipients(const std::string& recipients, bool onePerRecipient,
                                  const std::vector<std::size_t>& delivered);

}  // namespace pellora
