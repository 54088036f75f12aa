// The message details file: a queued request as the pipeline composed it,
// kept as Temp/<GUID>/message.xml until its batch is delivered.
#pragma once

#include "common/InstallFolder.h"

#include <pugixml.hpp>

#include <memory>
#include <string>
#include <vector>

namespace pellora {

struct MessageDetails {
    std::string Recipients;  // the whole ";"-separated list
    std::string Subject;
    std::string Message;  // the composed body, as it would have been sent
    std::string CopyRecipients;
    std::string BlindCopyRecipients;
    std::string Attachments;  // full paths joined by ";"
    std::string FromAddress;
    std::string MessageFormat;
    std::vector<std::string> InlineImages;  // full paths
    bool ZipAttachments = false;
    std::string ZipDefinition;
    std::string CallingSql;
    std::string Query;
    int Importance = 0;
    std::string ReplyTo;
};

// Writes Temp/<guid>/message.xml (creating the folders, owner-only) in one
// step, so a crash leaves no half file, and returns the document written.
// Raises 50410 naming a field with a character XML 1.0 cannot hold, and 50411
// for an attachment or inline image that is that file; nothing is written then.
std::unique_ptr<pugi::xml_document> SaveMessageDetails(const InstallFolder& home, const std::string& guid,
                                                       const MessageDetails& details);

}  // namespace pellora
