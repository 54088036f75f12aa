/*
 * Turns names written with either slash and in any letter case into paths below a root folder.
 * Locate splits a name into elements and looks each one up in the folder reached so far; Find then
 * keeps the result only if it exists.
 */
#include "common/InstallFolder.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace pellora {

std::vector<std::string> SplitPathElements(std::string_view name) {
    std::vector<std::string> elements;
    std::string current;
    auto flush = [&] {
        // "a\.//b" gives "a" and "b"; ".." is kept, so that Locate can refuse it.
        if (!current.empty() && current != ".") elements.push_back(current);
        current.clear();
    };
    for (char c : name) {
        if (c == '/' || c == '\\') flush();
        else current += c;
    }
    // The last element has no separator after it to trigger this.
    flush();
    return elements;
}

std::optional<fs::path> FindEntryIgnoreCase(const fs::path& folder, std::string_view name) {
    std::error_code ec;
    if (fs::exists(folder / name, ec)) return folder / name;
    std::optional<fs::path> best;
    // Errors go to ec and end the loop instead of throwing, so an unreadable folder counts as
    // having no match.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        // Several spellings may match; the smallest is taken so the choice is stable.
        if (EqualsIgnoreCase(entry, name) && (!best || entry < best->filename().string()))
            best = it->path();
    }
    return best;
}

InstallFolder::InstallFolder(fs::path root) : root_(std::move(root)) {}

InstallFolder InstallFolder::Resolve(const std::optional<std::string>& homeOption) {
    // An empty option counts as none. The path is made absolute so that a later change of working
    // folder does not move the root.
    if (homeOption && !homeOption->empty()) return InstallFolder(fs::absolute(*homeOption));
    if (const char* env = std::getenv("PELLORA_HOME"); env && *env)
        return InstallFolder(fs::absolute(env));
    return InstallFolder(ExecutableFolder());
}

fs::path InstallFolder::Locate(std::string_view relative) const {
    fs::path result = root_;
    bool existing = true;
    for (const std::string& element : SplitPathElements(relative)) {
        if (element == "..")
            throw std::invalid_argument("a name below the installation folder may not hold \"..\"");
        // Below a missing element nothing can exist, so the search stops and the rest is appended
        // as spelled: with only "Logs" present, "logs/New/a.txt" becomes "Logs/New/a.txt" under
        // the root.
        std::optional<fs::path> found = existing ? FindEntryIgnoreCase(result, element) : std::nullopt;
        existing = found.has_value();
        result = found ? *found : result / element;
    }
    return result;
}

std::optional<fs::path> InstallFolder::Find(std::string_view relative) const {
    fs::path path = Locate(relative);
    std::error_code ec;
    if (fs::exists(path, ec)) return path;
    return std::nullopt;
}

fs::path ExecutableFolder() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // Falls back to the current folder when the link cannot be read.
    return ec ? fs::current_path() : self.parent_path();
}

}  // namespace pellora
