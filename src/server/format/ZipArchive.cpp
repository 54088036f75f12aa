/*
 * Packs attachment files into zip archives through a libzip that is loaded at run time.
 * ZipAttachments calls AddToZip once for each attachment, and each call is a full cycle: find the
 * path, make the folders, open or create the archive, add one entry, save. Between opening and
 * saving, the archive is held by an owner that discards unsaved changes, so an exception leaves
 * the file on disk as it was. Failures of libzip, of loading it and of making the folders are
 * raised as PelloraError. ParseZipEncryption and ReadZipSettings turn a definition into the
 * settings used here.
 */
#include "server/format/ZipArchive.h"

#include "common/Error.h"
#include "common/SharedLibrary.h"
#include "server/format/FileNames.h"
#include "server/format/FormatErrors.h"
#include "server/format/TempFiles.h"
#include "server/settings/Definitions.h"

#include <zip.h>

#include <sys/stat.h>

#include <memory>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace pellora {
namespace {

const std::string kSource = ServerSource("Utilities", "AddToZip");
constexpr mode_t kOwnerOnlyFile = 0600;

// libzip, loaded with the first archive: most requests zip nothing. The
// functions are named as the library names them without the "zip_" prefix.
struct LibZip {
    // Must stay the first member: members are initialized in the order of declaration, and each
    // pointer below is looked up in this library.
    SharedLibrary library{"libzip.so.4"};
    decltype(&::zip_open) open = library.Symbol<decltype(::zip_open)>("zip_open");
    decltype(&::zip_close) close = library.Symbol<decltype(::zip_close)>("zip_close");
    decltype(&::zip_discard) discard = library.Symbol<decltype(::zip_discard)>("zip_discard");
    decltype(&::zip_source_file) source_file = library.Symbol<decltype(::zip_source_file)>("zip_source_file");
    decltype(&::zip_source_free) source_free = library.Symbol<decltype(::zip_source_free)>("zip_source_free");
    decltype(&::zip_file_add) file_add = library.Symbol<decltype(::zip_file_add)>("zip_file_add");
    decltype(&::zip_file_set_encryption) file_set_encryption =
        library.Symbol<decltype(::zip_file_set_encryption)>("zip_file_set_encryption");
    decltype(&::zip_encryption_method_supported) encryption_method_supported =
        library.Symbol<decltype(::zip_encryption_method_supported)>("zip_encryption_method_supported");
    decltype(&::zip_get_error) get_error = library.Symbol<decltype(::zip_get_error)>("zip_get_error");
    decltype(&::zip_error_code_zip) error_code_zip =
        library.Symbol<decltype(::zip_error_code_zip)>("zip_error_code_zip");
    decltype(&::zip_error_init_with_code) error_init_with_code =
        library.Symbol<decltype(::zip_error_init_with_code)>("zip_error_init_with_code");
    decltype(&::zip_error_fini) error_fini = library.Symbol<decltype(::zip_error_fini)>("zip_error_fini");
    decltype(&::zip_error_strerror) error_strerror =
        library.Symbol<decltype(::zip_error_strerror)>("zip_error_strerror");
};

// The library, loaded once per process (never unloaded); a request that
// cannot load it fails as a zip failure, naming the library.
const LibZip& Zip() {
    try {
        // The static is set up once even when several threads arrive together. If loading throws,
        // it stays unset and the next call tries again.
        static const LibZip* const library = new LibZip;
        return *library;
    } catch (const std::runtime_error& e) {
        throw PelloraError(kErrorFormatFailure, kSource, e.what());
    }
}

// Runs when an Archive goes out of scope without having been released, which is each failure
// between opening and saving. Discarding drops the pending changes and frees the handle without
// writing.
struct ArchiveDiscarder {
    void operator()(zip_t* archive) const { Zip().discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscarder>;

// For failures on an open archive. The error belongs to that archive, so it is not finalized here,
// and its text is read before unwinding discards the archive.
[[noreturn]] void RaiseZipError(zip_error_t* error, const std::string& details) {
    throw PelloraError(Zip().error_code_zip(error), kSource, Zip().error_strerror(error), details);
}

// For zip_open, which leaves only a code because there is no archive to ask. The text is copied
// before error_fini, since the string belongs to the error object.
[[noreturn]] void RaiseZipError(int code, const std::string& details) {
    zip_error_t error;
    Zip().error_init_with_code(&error, code);
    const std::string text = Zip().error_strerror(&error);
    Zip().error_fini(&error);
    throw PelloraError(code, kSource, text, details);
}

zip_uint16_t MethodOf(ZipEncryption encryption) {
    return encryption == ZipEncryption::ZipCrypto ? ZIP_EM_TRAD_PKWARE : ZIP_EM_AES_256;
}

// ZIP_CREATE opens the archive if it is there and starts a new one if not, which is how repeated
// calls collect entries in one file.
Archive OpenOrCreate(const fs::path& path) {
    int code = 0;
    Archive archive(Zip().open(path.c_str(), ZIP_CREATE, &code));
    if (!archive) RaiseZipError(code, path.string());
    return archive;
}

void AddEntry(zip_t* archive, const std::string& file, const std::string& password,
              ZipEncryption encryption, const std::string& details) {
    const std::string entry = FileNameOf(file);
    // Start 0 and length 0 take the whole file. libzip reads it only when the archive is closed,
    // so the file must stay in place until Save is done.
    zip_source_t* source = Zip().source_file(archive, file.c_str(), 0, 0);
    if (!source) RaiseZipError(Zip().get_error(archive), details);
    // The entry name is marked as UTF-8. Without the overwrite flag, a name the archive already
    // holds makes this fail, and the failure is raised below.
    const zip_int64_t index = Zip().file_add(archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // The archive takes over the source only when file_add succeeds; after a failure it still
        // belongs to this function.
        Zip().source_free(source);
        RaiseZipError(Zip().get_error(archive), details);
    }
    if (password.empty()) return;
    if (Zip().file_set_encryption(archive, static_cast<zip_uint64_t>(index), MethodOf(encryption),
                                password.c_str()) != 0)
        RaiseZipError(Zip().get_error(archive), details);
}

// libzip writes a new archive under a temporary name and renames it into place.
void Save(Archive archive, const fs::path& path, const std::string& details) {
    // A successful close frees the handle, a failed one leaves it valid. The owner therefore keeps
    // it during the call, so that after a failure the error can be read and the archive is then
    // discarded.
    if (Zip().close(archive.get()) != 0) RaiseZipError(Zip().get_error(archive.get()), details);
    // The handle is already freed by close; without the release, the deleter would discard it a
    // second time.
    archive.release();
    ::chmod(path.c_str(), kOwnerOnlyFile);
}

}  // namespace

ZipEncryption ParseZipEncryption(const std::string& text) {
    if (EqualsIgnoreCase(text, "aes256")) return ZipEncryption::Aes256;
    if (EqualsIgnoreCase(text, "zipcrypto")) return ZipEncryption::ZipCrypto;
    throw PelloraError(kErrorBadZipEncryption, ServerSource("Utilities", "ReadZipSettings"),
                       "Unknown zip encryption \"" + text + "\"; use aes256 or zipcrypto");
}

ZipSettings ReadZipSettings(const pugi::xml_node& definition) {
    ZipSettings settings;
    settings.Extension = GetAttribute(definition, "//file", "extension", "zip");
    settings.Password = GetAttribute(definition, "//file", "password", "");
    settings.Name = GetAttribute(definition, "//file", "name", "");
    // Parsed even when there is no password, so an unknown method fails while the settings are
    // read.
    settings.Encryption = ParseZipEncryption(GetAttribute(definition, "//file", "encryption", "aes256"));
    return settings;
}

std::string AddToZip(const InstallFolder& home, const std::string& file, const std::string& baseName,
                     const std::string& extension, const std::string& password, const std::string& guid,
                     ZipEncryption encryption) {
    const fs::path folder = RequestFolder(home, guid, kSource);
    const fs::path path = folder / PlainFileName(baseName + "." + extension, kSource);
    // Asked before any folder or archive is made, and only with a password, since plain entries
    // need no method. The 1 asks about encrypting; 0 would ask about decrypting.
    if (!password.empty() && !Zip().encryption_method_supported(MethodOf(encryption), 1))
        throw PelloraError(kErrorBadZipEncryption, kSource, "This libzip cannot encrypt with the chosen method");
    // Folder failures arrive as std::system_error and are raised again with the system's own
    // number and text, plus the folder.
    try {
        EnsureFolder(home.Locate("Temp"));
        EnsureFolder(folder);
    } catch (const std::system_error& e) {
        throw PelloraError(e.code().value(), kSource, e.code().message(), folder.string());
    }
    const std::string details = "Archive: " + path.string() + "\r\nFile: " + file;
    Archive archive = OpenOrCreate(path);
    AddEntry(archive.get(), file, password, encryption, details);
    Save(std::move(archive), path, details);
    return path.string();
}

void ZipAttachments(const InstallFolder& home, std::vector<std::string>& attachments,
                    const ZipSettings& settings, const std::string& guid) {
    if (attachments.empty()) return;
    if (!settings.Name.empty()) {
        std::string archive;
        // Each round reopens the archive that the round before saved, so every call returns the
        // same path and keeping the last one is enough. The list is replaced only after the loop,
        // so a failure on the way leaves it as it was.
        for (const std::string& attachment : attachments)
            archive = AddToZip(home, attachment, settings.Name, settings.Extension, settings.Password, guid,
                               settings.Encryption);
        attachments.assign(1, archive);
        return;
    }
    // Each element is replaced in place, so the order stays. If one fails, those before it already
    // name their archives.
    for (std::string& attachment : attachments)
        attachment = AddToZip(home, attachment, BaseNameOf(attachment), settings.Extension, settings.Password,
                              guid, settings.Encryption);
}

}  // namespace pellora
