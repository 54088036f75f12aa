/*
 * Creates and removes a request's files under the installation's Temp folder: a folder per request
 * for its attachment, and one images folder that requests share. The writers check names first,
 * then make the folders from the top down, because EnsureFolder makes a single level, and then
 * create the file. DeleteFile and DeleteFolder wait for busy items, while RemoveInlineImages tries
 * each file once. Because the images folder is shared, the sweep of leftovers goes by file name
 * and age there, and RemoveInlineImages checks where each listed path lies.
 */
#include "server/format/TempFiles.h"

#include "common/Error.h"
#include "common/Guid.h"
#include "common/ImageSignature.h"
#include "server/format/Encoding.h"
#include "server/format/FileNames.h"
#include "server/format/FormatErrors.h"
#include "server/format/NewFile.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pellora {
namespace {

constexpr mode_t kOwnerOnlyFolder = 0700;
constexpr auto kDeleteRetryWindow = std::chrono::seconds(5);
// One attempt every 100 ms within the 5-second window comes to roughly 50 tries for an item.
constexpr auto kDeleteRetryPause = std::chrono::milliseconds(100);
constexpr std::size_t kObjectHeaderBytes = 78;

void WriteNewFile(const fs::path& path, std::string_view bytes) {
    NewFile file(path);
    file.Write(bytes);
    file.Commit();
}

std::string AttachmentBytes(const std::string& content, ResultFormat attachmentFormat, bool ansiAttachment) {
    // The PDF text is single-byte already: its streams must pass unchanged.
    if (attachmentFormat == ResultFormat::Pdf) return content;
    if (ansiAttachment) return Utf8ToWindows1252(content);
    // The first two bytes are the UTF-16 little-endian mark, so "A" becomes FF FE 41 00.
    return "\xFF\xFE" + Utf8ToUtf16LE(content);
}

bool IsRetryableDeleteError(int error) {
    return error == EACCES || error == EPERM || error == EBUSY || error == ETXTBSY || error == ENOTEMPTY;
}

[[noreturn]] void RaiseDeleteFailure(int error, const fs::path& item) {
    throw PelloraError(error, ServerSource("Utilities", "DeleteFile"), std::strerror(error), item.string());
}

// Runs `attempt` (which returns 0 or an errno value) until it succeeds, fails
// for good, or the retry window has passed.
template <typename Attempt>
void DeleteWithRetry(const fs::path& item, Attempt attempt) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const int error = attempt();
        if (error == 0) return;
        if (!IsRetryableDeleteError(error)) RaiseDeleteFailure(error, item);
        // The clock is read after a failed attempt, so an item gets at least one try. To the
        // caller this return looks the same as success; one that needs to know must look at the
        // disk again.
        if (std::chrono::steady_clock::now() - start >= kDeleteRetryWindow) return;
        std::this_thread::sleep_for(kDeleteRetryPause);
    }
}

// A file CreateInlineImage names: a GUID without its braces, then the suffix.
bool IsInlineImageName(const std::string& name) {
    // 36 is the length of a GUID's text with its four hyphens. The braces that CreateInlineImage
    // cut off are put back for IsGuidText, and the suffix is not looked at.
    constexpr std::size_t kGuidDigits = 36;
    return name.size() >= kGuidDigits && IsGuidText("{" + name.substr(0, kGuidDigits) + "}");
}

// A time that cannot be read answers false, so the sweep leaves that item in place.
bool ChangedBefore(const fs::path& item, fs::file_time_type before) {
    std::error_code ec;
    const fs::file_time_type changed = fs::last_write_time(item, ec);
    return !ec && changed < before;
}

// The entries of `folder` that are of the kind `wanted` (symbolic links never are).
std::vector<fs::path> EntriesOfType(const fs::path& folder, fs::file_type wanted) {
    // The paths are gathered before the caller deletes anything, so the folder does not change
    // under its own iterator. A folder that cannot be opened gives an empty list, and a listing
    // that breaks off gives what was found until then.
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->symlink_status(ec).type() == wanted) entries.push_back(it->path());
    return entries;
}

// Resolving both sides before comparing keeps Temp/Images/../x from passing as an image. Only
// direct children match, and a path that cannot be resolved counts as outside.
bool IsInside(const fs::path& item, const fs::path& folder) {
    std::error_code ec;
    const fs::path parent = fs::weakly_canonical(item, ec).parent_path();
    if (ec) return false;
    const fs::path expected = fs::weakly_canonical(folder, ec);
    return !ec && parent == expected;
}

}  // namespace

fs::path RequestFolder(const InstallFolder& home, const std::string& guid, const std::string& source) {
    // The GUID becomes a path element, so it is checked first: ".." would otherwise name the
    // folder above Temp.
    if (!IsGuidText(guid))
        throw PelloraError(kErrorBadGuid, source, "\"" + guid + "\" is not a request GUID");
    // A request's folder has the name it was made with: no other spelling to
    // look for, so Temp is not listed for every folder made.
    return home.Locate("Temp") / guid;
}

fs::path RequestFolderIn(const fs::path& temp, const std::string& guid, const std::string& source) {
    if (!IsGuidText(guid))
        throw PelloraError(kErrorBadGuid, source, "\"" + guid + "\" is not a request GUID");
    // Where no entry matches, the path is built from `guid` as given, and nothing may exist there.
    return FindEntryIgnoreCase(temp, guid).value_or(temp / guid);
}

void EnsureFolder(const fs::path& folder) {
    // Making the folder first and asking questions afterwards leaves no gap between a check and
    // the making, in which another process could create it.
    if (::mkdir(folder.c_str(), kOwnerOnlyFolder) == 0) {
        // The umask may have taken rights the account needs: the mode is set, not left to it.
        if (::chmod(folder.c_str(), kOwnerOnlyFolder) != 0) throw std::system_error(errno, std::generic_category());
        return;
    }
    // Kept at once, because the system calls behind is_directory may overwrite errno.
    const int error = errno;
    std::error_code ec;
    if (error == EEXIST && fs::is_directory(folder, ec)) return;
    throw std::system_error(error, std::generic_category());
}

std::string CreateAttachment(const InstallFolder& home, const std::string& content,
                             const std::string& fileName, ResultFormat attachmentFormat,
                             const std::string& guid, bool ansiAttachment, OutputDocument* document) {
    const std::string source = ServerSource("Utilities", "CreateAttachment");
    // For Xls and Doc the document writes the file itself and `content` is not used, so a document
    // that is absent or of the other format is refused before any folder is made.
    const bool written = attachmentFormat == ResultFormat::Xls || attachmentFormat == ResultFormat::Doc;
    if (written && (!document || document->Format() != attachmentFormat))
        throw PelloraError(kErrorNoDocument, source,
                           "There is no " + std::string(FormatName(attachmentFormat)) +
                               " document to attach: the request's results were not written in that format.");
    // The name and the GUID are both checked outside the try block, so a bad one raises its own
    // error and leaves nothing on disk.
    const std::string name = PlainFileName(fileName, source);
    const fs::path folder = RequestFolder(home, guid, source);
    const fs::path path = folder / name;
    try {
        EnsureFolder(home.Locate("Temp"));
        EnsureFolder(folder);
        if (written) document->WriteFile(path);
        else WriteNewFile(path, AttachmentBytes(content, attachmentFormat, ansiAttachment));
    } catch (...) {
        RaiseCreateFailure(std::current_exception(), source, path);
    }
    return path.string();
}

std::string CreateInlineImage(const InstallFolder& home, std::string_view bytes, const std::string& suffix) {
    const std::string source = ServerSource("Utilities", "CreateInlineImage");
    if (!IsSafeSuffix(suffix))
        throw PelloraError(kErrorBadFileName, source, "\"" + suffix + "\" is not a safe file suffix");
    const std::string guid = GenerateGUID();
    // The substr drops the GUID's first and last characters, its braces. IsInlineImageName relies
    // on this form to recognise the file in a later sweep.
    const fs::path path = home.Locate("Temp/Images") / (guid.substr(1, guid.size() - 2) + suffix);
    // Declared outside both try blocks so that one file object serves them, while a failure to
    // create and a failure to write get different messages.
    std::optional<NewFile> file;
    try {
        EnsureFolder(home.Locate("Temp"));
        EnsureFolder(home.Locate("Temp/Images"));
        file.emplace(path);
    } catch (const std::system_error& e) {
        throw PelloraError(e.code().value(), source, FileFailure(kCreateFailure, path, e.code().message()));
    }
    try {
        file->Write(WithoutObjectHeader(bytes));
        file->Commit();
    } catch (const std::system_error& e) {
        throw PelloraError(e.code().value(), source,
                           FileFailure("Could not write to stream inline image content ", path,
                                       e.code().message()));
    }
    return path.string();
}

std::string_view WithoutObjectHeader(std::string_view bytes) {
    // The size must be more than 78, so stripping leaves at least one byte: 79 bytes give a view
    // of the last one, and 78 come back whole. The view points into the caller's bytes and must
    // not outlive them.
    const bool hasObjectHeader = bytes.size() > kObjectHeaderBytes && bytes[0] == '\x15' && bytes[1] == '\x1C';
    return hasObjectHeader ? bytes.substr(kObjectHeaderBytes) : bytes;
}

bool IsInlineImage(std::string_view bytes) { return !ImageMimeType(WithoutObjectHeader(bytes)).empty(); }

void DeleteFile(const fs::path& file) {
    DeleteWithRetry(file, [&] { return ::unlink(file.c_str()) == 0 ? 0 : errno; });
}

void DeleteFolder(const fs::path& folder) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is refused with ENOTDIR and its
    // target stays untouched.
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (!fs::exists(status)) RaiseDeleteFailure(ENOENT, folder);
    if (!fs::is_directory(status)) RaiseDeleteFailure(ENOTDIR, folder);
    DeleteWithRetry(folder, [&] {
        std::error_code removeError;
        fs::remove_all(folder, removeError);
        // remove_all reports no error for a path that is already gone, so a folder that vanishes
        // between two tries ends the loop as removed.
        return removeError.value();
    });
}

LeftoverRemoval RemoveLeftoverTempFiles(const InstallFolder& home, fs::file_time_type before,
                                        const std::set<std::string>& queued) {
    LeftoverRemoval removal;
    // The deletions give up silently on an item that stays busy, hence the last look.
    const auto remove = [&](const fs::path& item, auto deletion, std::size_t& removed) {
        try {
            deletion(item);
        } catch (const std::exception&) {
        }
        std::error_code ec;
        // What is on disk decides the count, whatever the deletion threw: an item that is gone
        // adds to `removed`, one still there adds to Failed.
        ++(fs::exists(fs::symlink_status(item, ec)) ? removal.Failed : removed);
    };
    const std::optional<fs::path> temp = home.Find("Temp");
    if (!temp) return removal;
    for (const fs::path& folder : EntriesOfType(*temp, fs::file_type::directory)) {
        const std::string guid = folder.filename().string();
        if (IsGuidText(guid) && !queued.contains(guid) && ChangedBefore(folder, before))
            remove(folder, [](const fs::path& item) { DeleteFolder(item); }, removal.Folders);
    }
    const std::optional<fs::path> images = home.Find("Temp/Images");
    if (!images || !queued.empty()) return removal;
    for (const fs::path& image : EntriesOfType(*images, fs::file_type::regular)) {
        if (IsInlineImageName(image.filename().string()) && ChangedBefore(image, before))
            remove(image, [](const fs::path& item) { DeleteFile(item); }, removal.Images);
    }
    return removal;
}

void RemoveRequestFolder(const fs::path& folder) {
    std::error_code ec;
    // A missing folder and a symbolic link both end here without an error.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_directory(ec)) files.push_back(it->path());
    // A file that stays busy uses up its 5 seconds here without an error. It then makes the rmdir
    // below fail, and DeleteFolder waits up to 5 seconds more.
    for (const fs::path& file : files) DeleteFile(file);
    // Emptied, as a request folder is: one rmdir. A folder inside it, or a
    // busy one, takes the walking, retrying removal.
    if (::rmdir(folder.c_str()) == 0 || errno == ENOENT) return;
    // A folder that is already gone has to return above, because DeleteFolder raises ENOENT for
    // it.
    DeleteFolder(folder);
}

void RemoveInlineImages(const InstallFolder& home, const std::vector<std::string>& inlineImages) {
    // Locating the images folder lists Temp when it is missing: not for nothing.
    if (inlineImages.empty()) return;
    // Only files this system wrote are removed: the list may name the shared
    // placeholder image, and a path from elsewhere is never ours to delete.
    const fs::path images = home.Locate("Temp/Images");
    const fs::path pixel = home.Locate("pixel.gif");
    std::optional<PelloraError> firstFailure;
    std::error_code ec;
    for (const std::string& image : inlineImages) {
        const fs::path path(image);
        if (!fs::exists(fs::symlink_status(path, ec)) || path.lexically_normal() == pixel.lexically_normal() ||
            !IsInside(path, images))
            continue;
        if (::unlink(path.c_str()) == 0) continue;
        const int error = errno;
        // The loop goes on after a failure, so one stuck image does not keep the others on disk,
        // and the first error is raised at the end. A file that vanished since the check above is
        // no failure.
        if (error != ENOENT && !firstFailure)
            firstFailure.emplace(error, ServerSource("Utilities", "DeleteFile"), std::strerror(error), image);
    }
    if (firstFailure) throw *firstFailure;
}

void CleanUpTempFiles(const InstallFolder& home, const std::string& guid,
                      const std::vector<std::string>& inlineImages) {
    // A text that is not a GUID raises here, before either half has removed anything.
    RemoveRequestFolder(RequestFolder(home, guid, ServerSource("Utilities", "CleanUpTempFiles")));
    RemoveInlineImages(home, inlineImages);
}

}  // namespace pellora
