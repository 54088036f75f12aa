/*
 * Joins body pieces and builds the style block for an HTML body. StyleBlock tries its stylesheet
 * argument as a file name first; if no file matches, it falls back to the section's file or
 * default.css and treats the argument as CSS rules to add. AttachStylesheet only puts that block
 * in front.
 */
#include "server/format/BodyContent.h"

#include "common/Error.h"
#include "common/TextCase.h"
#include "common/TextEncoding.h"
#include "common/TextFile.h"
#include "server/format/FormatErrors.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace fs = std::filesystem;

namespace pellora {
namespace {

constexpr const char* kStylesheetFolder = "HTMLStylesheets";

// The regular file `name` denotes below HTMLStylesheets, if any. Names with a
// ".." element or a NUL are never files there.
std::optional<fs::path> FindStylesheet(const InstallFolder& home, const std::string& name) {
    if (name.find('\0') != std::string::npos) return std::nullopt;
    try {
        const auto folder = home.Find(kStylesheetFolder);
        if (!folder) return std::nullopt;
        const auto found = home.Find(std::string(kStylesheetFolder) + "/" + name);
        std::error_code ec;
        // A name that resolves to the folder itself or to a subfolder counts as not found. The
        // error_code overload makes a failed status check count the same way instead of throwing.
        if (!found || *found == *folder || !fs::is_regular_file(*found, ec)) return std::nullopt;
        return found;
    } catch (const std::invalid_argument&) {
        // The argument may be CSS text rather than a name, so a rejected path means "no such file"
        // and lets the search go on.
        return std::nullopt;
    }
}

// Stylesheets may be saved as UTF-8 or as single-byte Windows text.
std::string ReadStylesheet(const fs::path& path) { return ToValidUtf8(ReadWholeFile(path)); }

}  // namespace

void JoinContent(std::string& body, const std::string& addition, ResultFormat format) {
    if (addition.empty()) return;
    if (body.empty()) {
        body = addition;
    } else if (format == ResultFormat::Html) {
        body += "<p>" + addition + "</p>";
    } else {
        body += "\r\n\r\n" + addition;
    }
}

std::string StyleBlock(const std::string& stylesheet, const std::string& section, const InstallFolder& home) {
    bool rulesExtendFile = false;
    std::optional<fs::path> file = FindStylesheet(home, stylesheet);
    if (!file) file = FindStylesheet(home, stylesheet + ".css");
    if (!file) {
        // Set only when neither form of the name matched, so a file name that was found is never
        // added as rules.
        rulesExtendFile = true;
        file = FindStylesheet(home, section + ".css");
        if (!file) file = FindStylesheet(home, "default.css");
    }
    if (!file)
        throw PelloraError(kErrorStylesheetNotFound, ServerSource("Utilities", "AttachStylesheet"),
                           "Cannot find the stylesheet for section " + section);
    std::string style = ReadStylesheet(*file);
    // The rules follow the file's text, so they win over its rules of equal specificity. Their own
    // tags are dropped because an inner "</style>" would end the block early:
    // "<style>td{color:red}</style>" adds just "td{color:red}".
    if (rulesExtendFile && !stylesheet.empty()) {
        std::string rules = stylesheet;
        ReplaceAllIgnoreCase(rules, "<style>", "");
        ReplaceAllIgnoreCase(rules, "</style>", "");
        style += rules + "\r\n\r\n";
    }
    return "<style>\r\n\r\n" + style + "</style>\r\n\r\n";
}

void AttachStylesheet(std::string& html, const std::string& stylesheet, const std::string& section,
                      const InstallFolder& home) {
    html = StyleBlock(stylesheet, section, home) + html;
}

}  // namespace pellora
