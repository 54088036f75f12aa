// The public mail sender: Send turns one finished message into mail through
// one mail server section of the settings file, once or once per To address.
// It never raises; a failure leaves false and the error record, so that the
// caller can choose its fail-over.
#pragma once

#include "common/Error.h"
#include "common/InstallFolder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pellora {

class MimeMessage;

class Mail {
public:
    explicit Mail(InstallFolder home);

    // Recipients, CopyRecipients and BlindCopyRecipients come back completed
    // with the mail server's DefaultDomain; in "continue" mode the failure of
    // each submission is written into the last row of Exceptions, which then
    // gains an empty row.
    bool Send(std::string& Recipients, const std::string& Subject, const std::string& Message,
              std::string& CopyRecipients, std::string& BlindCopyRecipients, const std::string& Attachments,
              const std::string& FromAddress, const std::string& MailServer, const std::string& MessageFormat,
              const std::vector<std::string>& InlineImages, bool OnePerRecipient, std::int16_t Importance,
              const std::string& ReplyTo, const std::string& ExceptionMode, std::vector<std::string>& Exceptions);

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

    InstallFolder home_;
    CustomError error_;
};

}  // namespace pellora
