// `pellora config test-mail` and `test-sql`: the window's two Tests without it.
#pragma once

#include "common/InstallFolder.h"

#include <optional>
#include <string>

namespace pellora::config {

class Section;

// A test mail through the mail server section `mailServer` (the name after
// "MAIL:"); nullopt when it was sent, else why not.
std::optional<std::string> SendTestMail(const InstallFolder& home, const std::string& mailServer,
                                        const std::string& address);

// A test mail through sp_sendPLR of the database the SQL section names, as
// the section logs in; nullopt when the procedure took it, else why not.
std::optional<std::string> SendTestThroughProcedure(const InstallFolder& home, const Section& sqlSection,
                                                    const std::string& address);

}  // namespace pellora::config
