// A task's digest: one mail gathering every unit queued for one recipient,
// title and sender, built from the units' message details; and the files a
// batch keeps in Temp until it is done.
#pragma once

#include "common/InstallFolder.h"
#include "server/queue/QueueStore.h"

#include <pugixml.hpp>

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace pellora {

class INIFile;
struct MailMessage;

// One task's mail, built from its units' message details.
struct Digest {
    std::string Subject;
    std::string Body;
    bool Html = false;
    std::vector<std::string> Attachments;   // files
    std::vector<std::string> InlineImages;  // files: only this task's units'
    int Importance = 0;                     // the highest of the units'
    std::vector<std::string> Guids;         // the units' requests, in order
};

// The digest of `task`; raises 50704 / 50708 for a unit whose details are
// missing. `details` finds them (none: Temp/<GUID>/message.xml).
Digest BuildDigest(const InstallFolder& home, const pugi::xml_node& task, const DetailsLoader& details = {});

// The task's exception mode: "DEFAULT" (any case) takes the server's setting.
std::string TaskExceptionMode(const pugi::xml_node& task, const INIFile& settings);

// The mail of `task`: its addresses and mode, the digest, the Message-ID of
// its batch and task, the section's RedirectAllEmailTo.
MailMessage DigestMessage(const pugi::xml_node& task, Digest digest, const INIFile& settings);

// Raises kErrorMessageTooLarge when the digest, files included, is larger
// than the section's MaxMessageBytes.
void CheckDigestSize(const MailMessage& message, const INIFile& settings);

// The details element of Temp/<guid>/message.xml below the located `temp`;
// raises 50704 / 50708 when the file or the element is missing.
pugi::xml_node LoadUnitDetails(const std::filesystem::path& temp, const std::string& guid,
                               pugi::xml_document& document);

// The inline image files a unit's details name.
std::vector<std::string> InlineImagesOf(const pugi::xml_node& details);

// The inline image files of one queued request; none when its details are gone.
std::vector<std::string> UnitImages(const InstallFolder& home, const std::string& guid);

// Image lists already read, by GUID: the clean-up need not read those details again.
using UnitImageMap = std::unordered_map<std::string, std::vector<std::string>>;

// Adds the request folders of the batch's units, and their image files
// (from `known` where it has the unit, else from its details).
void BatchFiles(const InstallFolder& home, const pugi::xml_node& batch, std::vector<std::string>& guids,
                std::vector<std::string>& images, const UnitImageMap* known = nullptr);

// Removes them; what cannot be removed is left for the daemon's sweep.
void RemoveFiles(const InstallFolder& home, const std::vector<std::string>& guids, std::vector<std::string> images);

}  // namespace pellora
