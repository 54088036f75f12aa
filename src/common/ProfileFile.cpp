/*
 * Holds a settings file of bracketed sections as its list of lines, so that comments, blanks and
 * spacing outside an edit survive being written back. Load checks the text and fills the lines;
 * work on a named section then finds it afresh through FindSections, whose spans are plain indexes
 * and go stale as soon as lines are inserted or erased. Where a section name occurs twice,
 * ReadSection, LineOf, UpdateSection and SetEntry use the first occurrence. Edits stay in memory
 * until Save.
 */
#include "common/ProfileFile.h"

#include "common/TextFile.h"
#include "common/InstallFolder.h"
#include "common/TextTools.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace pellora {
namespace {

// A section header passes this test too, so callers look only at lines after the header of a span.
bool IsEntryLine(std::string_view line) {
    const std::string_view trimmed = TrimBlanks(line);
    return !trimmed.empty() && trimmed.front() != ';';
}

// Blanks around the key and the value are not part of them.
std::string NormaliseEntry(std::string_view line) {
    const std::string_view trimmed = TrimBlanks(line);
    const auto eq = trimmed.find('=');
    // Only the first "=" separates: " a = b = c " becomes "a=b = c". A line without one is kept
    // whole as an entry.
    if (eq == std::string_view::npos) return std::string(trimmed);
    return std::string(TrimBlanks(trimmed.substr(0, eq))) + "=" +
           std::string(TrimBlanks(trimmed.substr(eq + 1)));
}

// Cuts a UTF-8 text to at most `limit` bytes without splitting a character.
std::string CutUtf8(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // Steps back while the first byte cut off is a continuation byte. With limit 5, "abcdé" has
    // the second byte of "é" at index 5, so the cut moves to 4 and leaves "abcd".
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

}  // namespace

// Text after the closing bracket is ignored: "[ Mail ] x" gives "Mail". An empty result means "no
// header", so a line "[]" does not end the section above it.
std::string SectionNameOf(std::string_view line) {
    const std::string_view trimmed = TrimBlanks(line);
    if (trimmed.size() < 2 || trimmed.front() != '[') return {};
    const auto close = trimmed.find(']');
    if (close == std::string_view::npos) return {};
    return std::string(TrimBlanks(trimmed.substr(1, close - 1)));
}

ProfileFile ProfileFile::Load(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) throw SettingsFileError("The settings file " + path.string() + " cannot be read: " + ec.message());
    // Checked before reading, so an oversized file is not brought into memory.
    if (size > kSettingsFileLimit)
        throw SettingsFileError(fmt::format("The settings file {} is larger than {} bytes.", path.string(),
                                            kSettingsFileLimit));
    ProfileFile file;
    std::string text = ReadWholeFile(path);
    file.lines_ = SplitLines(text, file.crlf_);
    for (std::size_t i = 0; i < file.lines_.size(); ++i) {
        const std::string& line = file.lines_[i];
        // ReadSection separates entries with NUL, so one inside a line would split an entry in
        // two.
        if (line.find('\0') != std::string::npos)
            throw SettingsFileError(fmt::format("The settings file {} holds a NUL character at line {}.",
                                                path.string(), i + 1));
        if (!IsValidUtf8(line))
            throw SettingsFileError(fmt::format("The settings file {} is not UTF-8 text at line {}.",
                                                path.string(), i + 1));
    }
    return file;
}

// Spans are half-open and in file order: header is the index of the "[...]" line, end that of the
// next header of whatever name, or the line count. Comments and blank lines before the next header
// belong to the span.
std::vector<ProfileFile::SectionSpan> ProfileFile::FindSections(std::string_view sectionName) const {
    std::vector<SectionSpan> spans;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const std::string name = SectionNameOf(lines_[i]);
        if (name.empty() || !EqualsIgnoreCase(name, sectionName)) continue;
        std::size_t end = i + 1;
        while (end < lines_.size() && SectionNameOf(lines_[end]).empty()) ++end;
        spans.push_back({i, end});
    }
    return spans;
}

std::string ProfileFile::ReadSection(std::string_view sectionName) const {
    const auto spans = FindSections(sectionName);
    if (spans.empty()) return {};
    std::string joined;
    // The size test stops the loop once the limit is reached; the last entry added may overshoot
    // it, which the cut below corrects.
    for (std::size_t i = spans.front().header + 1; i < spans.front().end && joined.size() < kSectionLimit; ++i) {
        if (!IsEntryLine(lines_[i])) continue;
        joined += NormaliseEntry(lines_[i]);
        joined += '\0';
    }
    joined = CutUtf8(std::move(joined), kSectionLimit);
    // Separators stand between entries only: "a=1", NUL, "b=2". After a cut the text may end
    // inside an entry and then has no separator to drop.
    if (!joined.empty() && joined.back() == '\0') joined.pop_back();
    return joined;
}

std::vector<std::string> ProfileFile::SectionNames() const {
    std::vector<std::string> names;
    for (const std::string& line : lines_) {
        std::string name = SectionNameOf(line);
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

// Line numbers count from 1, leaving 0 for a missing section. An entry that is empty or not found
// gives the header's line. The entry must be in normalised form, without blanks around key and
// value, to be found.
std::size_t ProfileFile::LineOf(std::string_view sectionName, std::string_view entry) const {
    const auto spans = FindSections(sectionName);
    if (spans.empty()) return 0;
    if (!entry.empty())
        for (std::size_t i = spans.front().header + 1; i < spans.front().end; ++i)
            if (IsEntryLine(lines_[i]) && NormaliseEntry(lines_[i]) == entry) return i + 1;
    return spans.front().header + 1;
}

// Rewrites the whole body, so comments between the old entries are lost; UpdateSection keeps them.
void ProfileFile::ReplaceSection(std::string_view sectionName, const std::vector<std::string>& entries) {
    std::vector<std::string> block{"[" + std::string(sectionName) + "]"};
    block.insert(block.end(), entries.begin(), entries.end());
    auto spans = FindSections(sectionName);
    if (spans.empty()) {
        // A new section is set off by one blank line unless the file is empty or already ends in
        // one.
        if (!lines_.empty() && !TrimBlanks(lines_.back()).empty()) lines_.emplace_back();
        lines_.insert(lines_.end(), block.begin(), block.end());
        return;
    }
    // The first occurrence is the one readers see; later duplicates go.
    for (auto it = spans.rbegin(); it + 1 != spans.rend(); ++it)
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(it->header),
                     lines_.begin() + static_cast<std::ptrdiff_t>(it->end));
    const SectionSpan first = spans.front();
    // Keep the blank lines that separate it from the next section.
    std::size_t end = first.end;
    while (end > first.header + 1 && TrimBlanks(lines_[end - 1]).empty()) --end;
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(first.header),
                 lines_.begin() + static_cast<std::ptrdiff_t>(end));
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(first.header), block.begin(), block.end());
}

// Merges entries into the section's lines: matched lines keep their place, lines whose key has no
// entry left are dropped, and unmatched entries are added. Entries are expected as "key=value"
// without blanks around the key, since keys are compared exactly, including letter case.
void ProfileFile::UpdateSection(std::string_view sectionName, const std::vector<std::string>& entries) {
    const auto spans = FindSections(sectionName);
    if (spans.empty()) {
        ReplaceSection(sectionName, entries);
        return;
    }
    const SectionSpan span = spans.front();
    auto keyOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<bool> placed(entries.size(), false);
    std::vector<std::string> kept(lines_.begin() + static_cast<std::ptrdiff_t>(span.header),
                                  lines_.begin() + static_cast<std::ptrdiff_t>(span.end));
    std::vector<std::string> updated{kept.front()};
    // Position in the updated lines just past the last kept entry; 1, right after the header,
    // while there is none.
    std::size_t afterLastEntry = 1;
    for (std::size_t i = 1; i < kept.size(); ++i) {
        if (!IsEntryLine(kept[i])) {
            updated.push_back(kept[i]);
            continue;
        }
        const std::string current = NormaliseEntry(kept[i]);
        // Each line takes the first entry of its key not yet placed; a repeat
        // of a key takes the next one, as the model loaded them.
        std::size_t match = entries.size();
        for (std::size_t e = 0; e < entries.size() && match == entries.size(); ++e)
            if (!placed[e] && keyOf(entries[e]) == keyOf(current)) match = e;
        if (match == entries.size()) continue;
        placed[match] = true;
        // An unchanged entry keeps its original line, spacing included. With lines "a = 1", "a=2"
        // and entries "a=1", "a=3", the first line stays as typed and the second becomes "a=3".
        updated.push_back(entries[match] == current ? kept[i] : entries[match]);
        afterLastEntry = updated.size();
    }
    std::vector<std::string> added;
    for (std::size_t e = 0; e < entries.size(); ++e)
        if (!placed[e]) added.push_back(entries[e]);
    // Added entries go before trailing comments and blank lines: "[S]", "a=1", "", with entries
    // "a=1", "b=2", becomes "[S]", "a=1", "b=2", "".
    updated.insert(updated.begin() + static_cast<std::ptrdiff_t>(afterLastEntry), added.begin(), added.end());
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(span.header),
                 lines_.begin() + static_cast<std::ptrdiff_t>(span.end));
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(span.header), updated.begin(), updated.end());
}

// Returns false, changing nothing, when the section is missing. Only the first line with the key
// is rewritten; the key is compared with regard to case.
bool ProfileFile::SetEntry(std::string_view sectionName, std::string_view key, std::string_view value) {
    const auto spans = FindSections(sectionName);
    if (spans.empty()) return false;
    const SectionSpan span = spans.front();
    std::size_t lastEntry = span.header;
    for (std::size_t i = span.header + 1; i < span.end; ++i) {
        if (!IsEntryLine(lines_[i])) continue;
        lastEntry = i;
        const std::string entry = NormaliseEntry(lines_[i]);
        // The length test comes first so that the "=" can be looked up at key.size(); that "="
        // keeps key "Port" from matching "PortRange=1".
        if (entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 && entry[key.size()] == '=') {
            lines_[i] = std::string(key) + "=" + std::string(value);
            return true;
        }
    }
    // With no entry in the section, lastEntry is still the header and the new line follows it.
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(lastEntry + 1), std::string(key) + "=" + std::string(value));
    return true;
}

void ProfileFile::RemoveSection(std::string_view sectionName) {
    auto spans = FindSections(sectionName);
    // Backwards, so each erase leaves the spans still to come in place.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it)
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(it->header),
                     lines_.begin() + static_cast<std::ptrdiff_t>(it->end));
}

void ProfileFile::Save(const fs::path& path) const {
    std::string text;
    const char* eol = crlf_ ? "\r\n" : "\n";
    // The last line gets a line end too, and mixed line ends come out uniform.
    for (const std::string& line : lines_) text += line + eol;
    // Mode 0600 limits reading and writing to the file's owner.
    WriteFileAtomically(path, text, 0600);
}

}  // namespace pellora
