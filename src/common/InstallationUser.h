// Who may write an installation. Files that root makes in an installation
// belonging to another user are root's, and that user (the service's) can
// then no longer queue or read its settings; so, as PostgreSQL's tools
// refuse to run as root, a command run as root refuses to write an
// installation that belongs to someone else.
#pragma once

#include <filesystem>
#include <stdexcept>

namespace pellora {

class WrongUserError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws WrongUserError, naming the user to run as, when this process runs
// as root (effective user 0) and `folder` exists and belongs to another
// user. A folder that does not exist yet (about to be made) passes.
void RequireInstallationUser(const std::filesystem::path& folder);

}  // namespace pellora
