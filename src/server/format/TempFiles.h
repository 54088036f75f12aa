// The files a request writes below the installation folder: its results
// attachment in Temp/<GUID>, inline images in Temp/Images, and their removal
// after delivery. Every file is created new, readable by its owner only.
#pragma once

#include "common/InstallFolder.h"
#include "server/results/OutputDocument.h"

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

// Writes the results attachment as Temp/<GUID>/<name> and returns its full
// path. Xls and Doc write `document` (the renderer's ParentDoc); Pdf writes
// the PDF text as it is; any other format writes `content` as UTF-16
// little-endian with a byte-order mark, or as Windows-1252 text when
// `ansiAttachment`. Only the last path element of `fileName` is used.
std::string CreateAttachment(const InstallFolder& home, const std::string& content,
                             const std::string& fileName, ResultFormat attachmentFormat,
                             const std::string& guid, bool ansiAttachment,
                             OutputDocument* document = nullptr);

// Writes image bytes to Temp/Images/<fresh GUID><suffix> and returns its full
// path. Bytes behind a 78-byte object header (15 1C ...) are written without it.
std::string CreateInlineImage(const InstallFolder& home, std::string_view bytes,
                              const std::string& suffix);

// The bytes CreateInlineImage writes: without a leading 78-byte object header.
std::string_view WithoutObjectHeader(std::string_view bytes);

// Whether CreateInlineImage would write a picture (ImageMimeType knows it);
// other long binary values are shown in hexadecimal instead.
bool IsInlineImage(std::string_view bytes);

// Removes Temp/<GUID> and the request's inline images (only files of
// Temp/Images; the shared pixel.gif is never touched).
void CleanUpTempFiles(const InstallFolder& home, const std::string& guid,
                      const std::vector<std::string>& inlineImages);

// The two halves of CleanUpTempFiles, for a caller removing many requests at
// once: a request folder with its files (nothing when it is gone), and the
// inline images.
void RemoveRequestFolder(const std::filesystem::path& folder);
void RemoveInlineImages(const InstallFolder& home, const std::vector<std::string>& inlineImages);

// What RemoveLeftoverTempFiles did.
struct LeftoverRemoval {
    std::size_t Folders = 0;  // request folders removed
    std::size_t Images = 0;   // inline images removed
    std::size_t Failed = 0;   // items that could not be removed
};

// Removes what requests of an earlier run left in Temp, since a process killed
// mid-request never cleans up: the request folders Temp/<GUID> last changed
// before `before`, except those whose GUID is in `queued` (the GUIDs that
// queued units name, whose delivery still needs them), and, when nothing is
// queued, the inline images of Temp/Images last changed before `before`
// (an image does not tell which request it belongs to). Other entries are
// left alone; an item that cannot be removed is counted, not raised.
LeftoverRemoval RemoveLeftoverTempFiles(const InstallFolder& home, std::filesystem::file_time_type before,
                                        const std::set<std::string>& queued);

// Delete, retrying for up to 5 seconds while the item is busy or access is
// denied, then giving up silently. Other failures are raised.
void DeleteFile(const std::filesystem::path& file);
void DeleteFolder(const std::filesystem::path& folder);

// Temp/<GUID> (not created), the request's own folder, spelled as `guid` is;
// raises kErrorBadGuid for any other text.
std::filesystem::path RequestFolder(const InstallFolder& home, const std::string& guid,
                                    const std::string& source);

// A queued unit's folder below `temp`, the installation's Temp folder already
// located (one lookup of Temp for a whole batch), found whatever the case of
// its spelling, as older installations may have written it.
std::filesystem::path RequestFolderIn(const std::filesystem::path& temp, const std::string& guid,
                                      const std::string& source);

// Creates the folder (owner-only) unless it exists; throws std::system_error.
void EnsureFolder(const std::filesystem::path& folder);

}  // namespace pellora
