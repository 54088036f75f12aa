/*
 * Refuses to go on when the effective user is root and the folder has another owner, turning that
 * owner's id into a name for the message.
 */
#include "common/InstallationUser.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pellora {
namespace {

std::string UserName(uid_t uid) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    // No account entry, or a failed lookup: id 1001 becomes "#1001".
    return "#" + std::to_string(uid);
}

}  // namespace

void RequireInstallationUser(const std::filesystem::path& folder) {
    if (::geteuid() != 0) return;
    struct stat status {};
    // Any failure of stat passes here, not just a missing folder.
    if (::stat(folder.c_str(), &status) != 0 || status.st_uid == 0) return;
    const std::string user = UserName(status.st_uid);
    throw WrongUserError("The installation " + folder.string() + " belongs to the user " + user +
                         "; run this command as that user (sudo -u " + user +
                         " ...). Files root made there would be root's, and " + user + " could not use them.");
}

}  // namespace pellora
