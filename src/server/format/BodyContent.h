// Assembling a message body from its renderings: joining pieces, and putting
// the style block chosen from the HTMLStylesheets folder in front of an HTML
// body.
#pragma once

#include "common/InstallFolder.h"
#include "server/results/ResultFormat.h"

#include <string>

namespace pellora {

// Appends `addition` to `body`: as "<p>" addition "</p>" for HTML, after
// two CR LF otherwise; an empty side gives just the other.
void JoinContent(std::string& body, const std::string& addition, ResultFormat format);

// Puts "<style>" ... "</style>" in front of `html`. The style comes from the
// file the stylesheet names (with or without ".css"), else the section's own
// file or default.css, extended by `stylesheet` taken as rules. Names never
// reach outside HTMLStylesheets. Raises 50080 when no file is found.
void AttachStylesheet(std::string& html, const std::string& stylesheet, const std::string& section,
                      const InstallFolder& home);

// The "<style>" ... "</style>" block AttachStylesheet puts in front.
std::string StyleBlock(const std::string& stylesheet, const std::string& section, const InstallFolder& home);

}  // namespace pellora
