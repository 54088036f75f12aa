// Shared pieces of the mail tests: an installation folder with a settings
// file written per test, and one Send call with every argument at a sensible
// default so that each test states only what it is about.
#pragma once

#include "common/Scrambler.h"
#include "server/mail/Mail.h"
#include "server/request/RequestText.h"
#include "support/SmtpServer.h"
#include "support/TempFolder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pellora::test {

inline constexpr const char* kTestKey = "{5A1C2D3E-4F50-6172-8394-A5B6C7D8E9F1}";

class MailInstallation {
public:
    MailInstallation() { folder_.WritePrivate("Pellora.key", std::string(kTestKey) + "\n"); }

    // The settings file: the given sections plus an administration section.
    void WriteSettings(const std::string& sections, const std::string& debug = "false") const {
        folder_.Write("Pellora.ini", "[ADMIN:Pellora]\r\nDebug=" + debug + "\r\n\r\n" + sections);
    }

    Mail MakeMail() const { return Mail(InstallFolder(folder_.Path())); }
    const TempFolder& Folder() const { return folder_; }
    static std::string Scrambled(const std::string& password) { return EncryptString(password, kTestKey); }

private:
    TempFolder folder_;
};

// A "MAIL:" section for an SMTP server on loopback; `extra` adds or overrides lines.
inline std::string SmtpSection(const std::string& name, int port, const std::string& extra = {}) {
    return "[MAIL:" + name + "]\r\nSendMethod=2\r\nRemoteServerName=127.0.0.1\r\nRemoteServerPort=" +
           std::to_string(port) + "\r\n" + extra +
           "ConnectionTimeout=5\r\nAuthenticationMethod=0\r\nSenderEmail=reports@example.com\r\n\r\n";
}

struct SendRequest {
    std::string Recipients = "to@example.com";
    std::string Subject = "Monthly figures";
    std::string Message = "The figures are attached.";
    std::string CopyRecipients;
    std::string BlindCopyRecipients;
    std::string Attachments;
    std::string FromAddress;
    std::string MailServer = "Main";
    std::string MessageFormat = "text";
    std::vector<std::string> InlineImages;
    bool OnePerRecipient = false;
    std::int16_t Importance = 1;
    std::string ReplyTo;
    std::string ExceptionMode;
    std::vector<std::string> Exceptions{""};

    bool SendWith(Mail& mail) {
        MailMessage message{Recipients,   CopyRecipients, BlindCopyRecipients, ReplyTo, FromAddress,
                            Subject,      Message,        LowerText(MessageFormat) == "html",
                            SplitText(Attachments, ';'), InlineImages, OnePerRecipient, Importance,
                            ParseExceptionMode(ExceptionMode), {}};
        const bool sent = mail.Send(message, MailServer, Exceptions);
        Recipients = message.Recipients;
        CopyRecipients = message.CopyRecipients;
        BlindCopyRecipients = message.BlindCopyRecipients;
        return sent;
    }
};

// The bytes of a decoded text part, with CR LF turned into LF.
inline std::string TextOf(const MimeNode& node) {
    std::string text;
    for (std::size_t i = 0; i < node.Body.size(); ++i)
        if (!(node.Body[i] == '\r' && i + 1 < node.Body.size() && node.Body[i + 1] == '\n')) text += node.Body[i];
    return text;
}

}  // namespace pellora::test
