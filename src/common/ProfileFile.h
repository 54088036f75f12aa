// The sectioned "Name=Value" settings file: reading one section as the server's
// reader sees it, listing sections, and rewriting a whole section in place.
// The file is UTF-8 text; CR LF and LF line ends are both read, and a rewrite
// keeps the line ends the file already had.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

// Characters one section may take: its entries, each followed by one separator.
inline constexpr std::size_t kSectionLimit = 10000;
// A settings file beyond this size is refused rather than read.
inline constexpr std::uintmax_t kSettingsFileLimit = 16u * 1024u * 1024u;

// The file cannot be used as a settings file (too large, not text, unreadable).
class SettingsFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ProfileFile {
public:
    // Reads and checks the whole file; throws SettingsFileError.
    static ProfileFile Load(const std::filesystem::path& path);
    // An empty file, for a settings file about to be created.
    ProfileFile() = default;

    // The entries of the first section of that name (case ignored) joined by
    // NUL, without the NUL after the last; cut at kSectionLimit. Blank and
    // comment (";") lines are not entries. Empty when the section is missing.
    std::string ReadSection(std::string_view sectionName) const;

    std::vector<std::string> SectionNames() const;
    // The line (from 1) of the first section of that name: its entry that
    // reads as `entry` ("Key=Value" as ReadSection gives it), else its
    // header; 0 when there is no such section.
    std::size_t LineOf(std::string_view sectionName, std::string_view entry = {}) const;

    // Replaces every line of the section with `entries` (appended at the end
    // when the section is new); other sections and comments stay as they were.
    void ReplaceSection(std::string_view sectionName, const std::vector<std::string>& entries);
    // Makes the first section of that name hold `entries` ("Key=Value", in
    // order) while keeping its comments and blank lines byte for byte: an
    // entry whose key the section has takes that line (left as it is when
    // the value is the same), a line whose key is no longer wanted goes, and
    // a new key follows the section's last entry. A new section is appended.
    void UpdateSection(std::string_view sectionName, const std::vector<std::string>& entries);
    void RemoveSection(std::string_view sectionName);
    // Sets one entry of the first section of that name in its own line, or
    // adds it after the section's last entry; every other line, comments
    // included, stays as it was. False when the section is missing.
    bool SetEntry(std::string_view sectionName, std::string_view key, std::string_view value);

    // Writes to a temporary file beside `path` and renames it into place, so a
    // reader never sees half a file; the file is readable by its owner only.
    void Save(const std::filesystem::path& path) const;

private:
    struct SectionSpan {
        std::size_t header;  // index of the "[name]" line
        std::size_t end;     // one past its last line
    };
    std::vector<SectionSpan> FindSections(std::string_view sectionName) const;

    std::vector<std::string> lines_;
    bool crlf_ = false;
};

// The section name of a "[name]" line, or empty when the line is not one.
std::string SectionNameOf(std::string_view line);

}  // namespace pellora
