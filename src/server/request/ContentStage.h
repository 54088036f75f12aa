// The content path of a request: its HTML message's links rewritten, the
// page fetched, rewritten and joined to the message or its attachment, and
// "@embed(" directives replaced by inline images.
#pragma once

#include "common/InstallFolder.h"
#include "server/request/MergeFromQuery.h"
#include "server/request/RequestTrail.h"
#include "server/request/ResolvedRequest.h"
#include "server/settings/INIFile.h"

#include <string>

namespace pellora {

// "Process HTML body", "Prepare Content Path", "Load Path", "Process Path":
// may change the message, add an "<Attachment>" block and inline images.
void RunContentPath(const InstallFolder& home, const INIFile& settings, ResolvedRequest& request,
                    const MergeDelimiters& delimiters, RequestTrail& trail);

// The content path as an address: "file://" before "/" and "\\", "http://"
// before anything without a scheme, "\" turned into "/", blanks trimmed.
std::string PrepareContentPath(const std::string& contentPath);

// Replaces each "@embed(" directive of `text` by an inline image. Only text
// the caller wrote goes through here (the message, the page, the
// stylesheet), never values of a database.
void EmbedDirectives(const InstallFolder& home, const INIFile& settings, ResolvedRequest& request, std::string& text,
                     RequestTrail& trail);

}  // namespace pellora
