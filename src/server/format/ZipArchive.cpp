/*
 * Packs a request's attachments into zip archives in its Temp folder, either all into one or each
 * into an archive named after it. ZipAttachments picks between the two and calls AddToZip for each
 * attachment, which opens or creates the archive, adds the entry and saves, so the file on disk is
 * complete after every successful call. Until the save succeeds, the archive is held by a pointer
 * that discards pending changes, so a failed add leaves the file on disk as it was. Failures of
 * libzip are raised as PelloraError.
 */
#include "server/format/ZipArchive.h"

#include "common/Error.h"
#include "server/format/FileNames.h"
#include "server/format/FormatErrors.h"
#include "server/format/TempFiles.h"
#include "server/settings/Definitions.h"

#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <zip.h>

namespace fs = std::filesystem;

namespace pellora {
namespace {

const std::string kSource = ServerSource("Utilities", "AddToZip");
constexpr mode_t kOwnerOnlyFile = 0600;

struct ArchiveDiscarder {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscarder>;

[[noreturn]] void RaiseZipError(zip_error_t* error, const std::string& details) {
    throw PelloraError(zip_error_code_zip(error), kSource, zip_error_strerror(error), details);
}

// Serves zip_open, which hands back a bare code because there is no archive to ask. The text is
// copied before zip_error_fini, which frees the error's string.
[[noreturn]] void RaiseZipError(int code, const std::string& details) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw PelloraError(code, kSource, text, details);
}

zip_uint16_t MethodOf(ZipEncryption encryption) {
    return encryption == ZipEncryption::ZipCrypto ? ZIP_EM_TRAD_PKWARE : ZIP_EM_AES_256;
}

// ZIP_CREATE without ZIP_TRUNCATE keeps the entries of an existing archive, which is how several
// attachments gather in one file.
Archive OpenOrCreate(const fs::path& path) {
    int code = 0;
    Archive archive(zip_open(path.c_str(), ZIP_CREATE, &code));
    if (!archive) RaiseZipError(code, path.string());
    return archive;
}

void AddEntry(zip_t* archive, const std::string& file, const std::string& password,
              ZipEncryption encryption, const std::string& details) {
    const std::string entry = FileNameOf(file);
    // The source only refers to the file; libzip reads its contents in zip_close, so the
    // attachment must stay in place until Save is done.
    zip_source_t* source = zip_source_file(archive, file.c_str(), 0, 0);
    if (!source) RaiseZipError(zip_get_error(archive), details);
    // Without ZIP_FL_OVERWRITE a second entry of the same name fails, so two attachments both
    // named a.csv cannot share an archive.
    const zip_int64_t index = zip_file_add(archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // The archive takes over the source only when the add succeeds; after a failure it must be
        // freed here.
        zip_source_free(source);
        RaiseZipError(zip_get_error(archive), details);
    }
    if (password.empty()) return;
    if (zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), MethodOf(encryption),
                                password.c_str()) != 0)
        RaiseZipError(zip_get_error(archive), details);
}

// libzip writes a new archive under a temporary name and renames it into place.
void Save(Archive archive, const fs::path& path, const std::string& details) {
    if (zip_close(archive.get()) != 0) RaiseZipError(zip_get_error(archive.get()), details);
    // A successful zip_close has already freed the archive, so the pointer must let go or it would
    // be freed twice. After a failed close the pointer still owns it and discards it.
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
    // Parsed whether or not there is a password, so an unknown word raises even for unencrypted
    // archives.
    settings.Encryption = ParseZipEncryption(GetAttribute(definition, "//file", "encryption", "aes256"));
    return settings;
}

std::string AddToZip(const InstallFolder& home, const std::string& file, const std::string& baseName,
                     const std::string& extension, const std::string& password, const std::string& guid,
                     ZipEncryption encryption) {
    const fs::path folder = RequestFolder(home, guid, kSource);
    const fs::path path = folder / PlainFileName(baseName + "." + extension, kSource);
    // Checked before any folder is made; the 1 asks about encrypting, as opposed to decrypting.
    if (!password.empty() && !zip_encryption_method_supported(MethodOf(encryption), 1))
        throw PelloraError(kErrorBadZipEncryption, kSource, "This libzip cannot encrypt with the chosen method");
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
        for (const std::string& attachment : attachments)
            archive = AddToZip(home, attachment, settings.Name, settings.Extension, settings.Password, guid,
                               settings.Encryption);
        // The list changes only after the last attachment is in, so a failure midway leaves it as
        // it was.
        attachments.assign(1, archive);
        return;
    }
    // Each path is replaced once its archive is saved: if b.csv fails after a.csv, the list holds
    // a's archive and the plain b.csv.
    for (std::string& attachment : attachments)
        attachment = AddToZip(home, attachment, BaseNameOf(attachment), settings.Extension, settings.Password,
                              guid, settings.Encryption);
}

}  // namespace pellora
