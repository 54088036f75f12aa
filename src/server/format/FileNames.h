// Names of attachment, archive and image files: the path helpers the pipeline
// uses on request texts, and the default names of the results attachment.
#pragma once

#include "server/results/ResultFormat.h"

#include <string>
#include <string_view>

namespace pellora {

// The text after the last "\" or "/" (the whole text when there is none).
std::string FileNameOf(std::string_view path);

// FileNameOf without its last "." and what follows.
std::string BaseNameOf(std::string_view path);

// From the last "." of the whole text to its end, dot included; empty without one.
std::string ExtensionOf(std::string_view text);

// True when the text holds none of ; : * ? " < > | ' ` , { } ] \ / [ (nor NUL).
bool IsSafeSuffix(std::string_view text);

// "Results.html", ".pdf", ".xls", ".doc", or ".csv" / ".txt" by the separator.
std::string DefaultResultName(ResultFormat attachmentFormat, std::string_view separator);

// The last path element of a name taken from a request; raises
// kErrorBadFileName (with `source`) when that is empty, "." or "..", or is
// not UTF-8.
std::string PlainFileName(std::string_view name, const std::string& source);

}  // namespace pellora
