// `pellora config check`: every fault of an installation that would make the
// server refuse a request, found without running one.
#pragma once

#include "common/InstallFolder.h"

#include <string>
#include <vector>

namespace pellora::config {

struct Finding {
    enum class Severity { Error, Warning };
    Severity Level = Severity::Error;
    std::string Where;    // a section ("SQL:Main", "QUEUE:Nightly") or a file
    std::string Problem;  // one line, never a secret's value
};

// Each section loaded as the server loads it, the four validators, the
// definition files, the queue filters, the mail servers the SQL sections
// name, and the modes of the key, the settings file and the secret files.
std::vector<Finding> CheckInstallation(const InstallFolder& home);

}  // namespace pellora::config
