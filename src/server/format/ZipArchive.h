// Zip archives of a request's attachments, in Temp/<GUID>, on libzip. With a
// password the entries are encrypted with AES-256, or with the legacy
// ZipCrypto method for receivers whose unzip tool knows nothing newer.
#pragma once

#include "common/InstallFolder.h"

#include <pugixml.hpp>

#include <string>
#include <vector>

namespace pellora {

enum class ZipEncryption { Aes256, ZipCrypto };

// The attributes of "//file" in a ZIP definition.
struct ZipSettings {
    std::string Extension = "zip";
    std::string Password;
    std::string Name;  // one archive of this base name for all attachments; empty: one each
    ZipEncryption Encryption = ZipEncryption::Aes256;
};

// "aes256" or "zipcrypto" in any letter case; raises kErrorBadZipEncryption otherwise.
ZipEncryption ParseZipEncryption(const std::string& text);

ZipSettings ReadZipSettings(const pugi::xml_node& definition);

// Adds the file (as its file name) to Temp/<GUID>/<baseName>.<extension>,
// creating the archive when it does not exist, and returns the archive path.
// libzip's failures are raised with its error number and text.
std::string AddToZip(const InstallFolder& home, const std::string& file, const std::string& baseName,
                     const std::string& extension, const std::string& password, const std::string& guid,
                     ZipEncryption encryption);

// Zips the request's attachments in list order: all into the one archive named
// by the settings (the list becomes that archive), or each into the archive of
// its own base name (which replaces it in the list).
void ZipAttachments(const InstallFolder& home, std::vector<std::string>& attachments,
                    const ZipSettings& settings, const std::string& guid);

}  // namespace pellora
