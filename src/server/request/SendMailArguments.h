// The 42 arguments of one request, in the order the stored procedure passes
// them. The member defaults are what the procedure passes for an argument its
// caller left out, so that the pipeline applies the settings' defaults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pellora {

struct SendMailArguments {
    std::string Recipients;
    std::string Subject;
    std::string Message;
    std::string SqlServer;
    std::string CopyRecipients;
    std::string BlindCopyRecipients;
    std::string ReplyTo;
    std::string Query;
    std::string Attachments;
    bool AttachResults = false;
    bool NoOutput = false;
    bool NoHeader = false;
    std::int16_t Width = -1;
    std::string Separator;
    bool EchoError = false;
    std::string DbUse;
    std::string SetUser;
    std::int16_t Timeout = -1;
    std::string FromAddress;
    std::string MessageFormat;
    std::string AttachmentFormat;
    std::string Stylesheet;
    std::string CallMode = "mail";
    std::string PDFDefinition;
    std::string XLSDefinition;
    std::string DOCDefinition;
    bool OnePerRecipient = false;
    bool ZipAttachments = false;
    std::string ZipDefinition;
    std::string Queue;
    std::string QueueDefinition;
    std::string CallingUser;
    std::string CallingDb;
    std::int32_t SPID = 0;
    std::string ContentPath;
    std::string ContentPathDefinition;
    std::int16_t MergeFromQuery = 0;
    std::string MergeFromQueryDefinition;
    std::string AnsiAttachment;
    std::int16_t Importance = 1;
    std::string EmailWhenEmpty = "DEFAULT";
    std::string ExceptionMode = "DEFAULT";

    // Not an argument of the procedure: set by a request source that can be
    // retried (the outbox), so that a message sent twice is known as one.
    // Letters, digits, "." and "-"; a merge adds the row's number.
    std::string MessageIdLeft;
};

// The rows a request returns to its caller.
using ResultList = std::vector<std::string>;

}  // namespace pellora
