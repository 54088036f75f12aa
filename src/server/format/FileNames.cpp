/*
 * Splits names at the last separator or dot and picks default names. Both slashes count as
 * separators on any platform, and PlainFileName, built on FileNameOf, is the only function here
 * that raises its own errors.
 */
#include "server/format/FileNames.h"

#include "common/Error.h"
#include "common/Utf8Text.h"
#include "server/format/FormatErrors.h"

namespace pellora {

std::string FileNameOf(std::string_view path) {
    const auto slash = path.find_last_of("\\/");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string BaseNameOf(std::string_view path) {
    std::string name = FileNameOf(path);
    // Folders are already gone, so their dots do not matter: "a.b/report.tar.gz" gives
    // "report.tar", and ".profile" gives an empty name.
    if (const auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
    return name;
}

std::string ExtensionOf(std::string_view text) {
    const auto dot = text.rfind('.');
    // Unlike BaseNameOf, this does not remove folders first: "a.b/c" gives ".b/c".
    return dot == std::string_view::npos ? std::string() : std::string(text.substr(dot));
}

bool IsSafeSuffix(std::string_view text) {
    static constexpr std::string_view kUnsafe = ";:*?\"<>|'`,{}]\\/[";
    // NUL needs its own search, because `kUnsafe` ends before the literal's terminator.
    return text.find_first_of(kUnsafe) == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

std::string DefaultResultName(ResultFormat attachmentFormat, std::string_view separator) {
    switch (attachmentFormat) {
        case ResultFormat::Html: return "Results.html";
        case ResultFormat::Pdf: return "Results.pdf";
        case ResultFormat::Xls: return "Results.xlsx";  // Office Open XML
        case ResultFormat::Doc: return "Results.doc";
        case ResultFormat::Text: break;
    }
    // Only Text gets here; any separator that is not empty selects the .csv name.
    return separator.empty() ? "Results.txt" : "Results.csv";
}

std::string PlainFileName(std::string_view name, const std::string& source) {
    std::string plain = FileNameOf(name);
    // Leading folders are dropped, not refused: "../x.txt" becomes "x.txt", while "x/" leaves
    // nothing and "x/.." leaves "..", so both raise.
    if (plain.empty() || plain == "." || plain == ".." || plain.find('\0') != std::string::npos)
        throw PelloraError(kErrorBadFileName, source,
                           "\"" + std::string(name) + "\" does not name a file");
    // The name goes into the message as UTF-8; other bytes would reach the reader garbled.
    if (!IsValidUtf8(plain))
        throw PelloraError(kErrorBadFileName, source,
                           "The file name \"" + Utf8ForDisplay(name) + "\" is not valid UTF-8 text");
    return plain;
}

}  // namespace pellora
