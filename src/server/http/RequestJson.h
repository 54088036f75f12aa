// The JSON forms of the interface: a request body read into the arguments of
// SendMailMSSQL or Send (arguments by their names, absent or null ones taking
// the defaults the stored procedure passes), and the answers written back.
#pragma once

#include "common/Error.h"
#include "server/request/SendMailArguments.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

// The arguments of Mail::Send that a caller gives.
struct MailSendArguments {
    std::string Recipients;
    std::string Subject;
    std::string Message;
    std::string CopyRecipients;
    std::string BlindCopyRecipients;
    std::string Attachments;
    std::string FromAddress;
    std::string MailServer;
    std::string MessageFormat;
    std::vector<std::string> InlineImages;
    bool OnePerRecipient = false;
    std::int16_t Importance = 1;
    std::string ReplyTo;
    std::string ExceptionMode;
};

// The argument of the queue endpoints: {"BatchID": "..."}.
struct QueueEndpointArguments {
    std::string BatchID;
};

// Parses a body that must be one JSON object; raises ApiError 50903.
nlohmann::json ParseRequestObject(std::string_view body);

// Raise ApiError 50903 naming an unknown argument or a value of the wrong type.
SendMailArguments ReadSendMailArguments(const nlohmann::json& object);
MailSendArguments ReadMailSendArguments(const nlohmann::json& object);
QueueEndpointArguments ReadQueueArguments(const nlohmann::json& object);

// {"rows": [...]}
std::string RowsAnswer(const std::vector<std::string>& rows);
// {"error": {"number", "source", "description", "details"}}
std::string ErrorAnswer(const CustomError& error);
// Any JSON value as text; bytes that are not UTF-8 become U+FFFD.
std::string JsonText(const nlohmann::json& value);

}  // namespace pellora
