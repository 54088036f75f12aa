// Shared pieces of the request tests: a real installation folder made from
// the shipped template (with its key, stylesheets and definitions), a SQLite
// database file in it, a pickup folder to read delivered messages from, and
// small helpers to write settings sections and catch a request's failure.
#pragma once

#include "common/Error.h"
#include "server/queue/DeliveredFiles.h"
#include "server/request/Message.h"
#include "server/settings/Installation.h"
#include "support/SmtpServer.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace pellora::test {

inline constexpr const char* kServer = "TEST";

// A "SQL:" section on the installation's SQLite file; `extra` adds keys.
inline std::string SqlSection(const std::string& extra = {}, const std::string& primaryMailServer = "Pickup") {
    return std::string("[SQL:") + kServer + "]\r\nConnectionType=Trusted\r\nDriver=sqlite\r\nDataSource=data.db\r\n"
           "PrimaryMailServer=" + primaryMailServer + "\r\n" + extra + "\r\n";
}

inline std::string PickupSection(const std::string& name = "Pickup") {
    return "[MAIL:" + name + "]\r\nSendMethod=1\r\nLocalMailPickupFolder=Pickup\r\nConnectionTimeout=5\r\n"
           "AuthenticationMethod=0\r\nSenderEmail=reports@example.com\r\n\r\n";
}

// A "MAIL:" section on a loopback SMTP server; `extra` adds keys.
inline std::string SmtpSection(const std::string& name, int port, const std::string& extra = {}) {
    return "[MAIL:" + name + "]\r\nSendMethod=2\r\nRemoteServerName=127.0.0.1\r\nRemoteServerPort=" +
           std::to_string(port) +
           "\r\nConnectionTimeout=5\r\nAuthenticationMethod=0\r\nSenderEmail=reports@example.com\r\n" + extra +
           "\r\n";
}

class RequestInstallation {
public:
    RequestInstallation() : home_(folder_.Path() / "home") {
        InitInstallFolder(home_, std::filesystem::path(PELLORA_SOURCE_DIR) / "install");
        std::filesystem::create_directories(home_ / "Pickup");
        sqlite3* db = nullptr;
        sqlite3_open_v2((home_ / "data.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        sqlite3_close(db);
        WriteSettings(SqlSection() + PickupSection());
    }

    const std::filesystem::path& Home() const { return home_; }
    const TempFolder& Scratch() const { return folder_; }

    void WriteSettings(const std::string& sections) const {
        // Scheduled batches are the daemon's here: no test leaves an atd job behind.
        folder_.Write("home/Pellora.ini",
                      "[ADMIN:Pellora]\r\nDebug=false\r\nScheduler=serve\r\n" + AdminExtra() + "\r\n" + sections);
    }

    // Settings of [ADMIN:Pellora] that every later WriteSettings keeps, e.g.
    // the queue store; written at once with the default sections.
    void KeepAdmin(std::string lines) {
        adminExtra_ = std::move(lines);
        WriteSettings(SqlSection() + PickupSection());
    }
    std::string AdminExtra() const { return adminExtra_.empty() ? "" : adminExtra_ + "\r\n"; }

    void RunSql(const std::string& sql) const {
        sqlite3* db = nullptr;
        sqlite3_open_v2((home_ / "data.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        char* message = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
        const std::string error = message ? message : "";
        sqlite3_free(message);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << error;
    }

    ResultList Send(const SendMailArguments& arguments) const {
        Message message{InstallFolder(home_)};
        return message.SendMailMSSQL(arguments);
    }

    // The messages dropped into the pickup folder so far, which are removed.
    std::vector<MimeNode> TakePickedUp() const {
        std::vector<MimeNode> messages = PickedUp();
        for (const auto& entry : std::filesystem::directory_iterator(home_ / "Pickup"))
            std::filesystem::remove(entry.path());
        return messages;
    }

    // The messages dropped into the pickup folder, in the order of their names.
    std::vector<MimeNode> PickedUp() const {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(home_ / "Pickup"))
            if (entry.path().extension() == ".eml") files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        std::vector<MimeNode> messages;
        for (const auto& file : files) messages.push_back(ReadMessageFile(file));
        return messages;
    }

    // Request folders left below Temp (the Images folder is shared), once
    // the removals a delivery handed over are done.
    std::vector<std::string> TempLeftovers() const {
        WaitForFileRemovals();
        std::vector<std::string> left;
        const auto temp = home_ / "Temp";
        if (!std::filesystem::exists(temp)) return left;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(temp))
            if (entry.path().filename() != "Images") left.push_back(entry.path().string());
        return left;
    }

private:
    TempFolder folder_;
    std::filesystem::path home_;
    std::string adminExtra_;
};

// A request for the test section with a body and a recipient.
inline SendMailArguments Request(const std::string& message = "Hello") {
    SendMailArguments a;
    a.Recipients = "to@example.com";
    a.Subject = "Report";
    a.Message = message;
    a.SqlServer = kServer;
    return a;
}

// Every envelope recipient of the messages, in order of arrival.
inline std::vector<std::string> EnvelopeTo(const std::vector<ReceivedMessage>& received) {
    std::vector<std::string> to;
    for (const ReceivedMessage& message : received)
        for (const std::string& recipient : message.Recipients) to.push_back(recipient);
    return to;
}

// The failure a request raises; a test failure when it raises none.
template <typename Body>
PelloraError FailureOf(Body&& body) {
    try {
        body();
    } catch (const PelloraError& e) {
        return e;
    }
    ADD_FAILURE() << "the request did not fail";
    return PelloraError(0, "", "");
}

// The decoded bytes of a text part with CR LF turned into LF.
inline std::string BodyText(const MimeNode& node) {
    std::string text;
    for (std::size_t i = 0; i < node.Body.size(); ++i)
        if (!(node.Body[i] == '\r' && i + 1 < node.Body.size() && node.Body[i + 1] == '\n')) text += node.Body[i];
    return text;
}

// The leaf that carries the body: the HTML part when there is one, else the first text part.
inline const MimeNode* BodyPart(const MimeNode& message) {
    if (const MimeNode* html = message.Find("text/html")) return html;
    return message.Find("text/plain");
}

inline std::vector<const MimeNode*> AttachmentParts(const MimeNode& message) {
    std::vector<const MimeNode*> parts;
    for (const MimeNode* leaf : message.Leaves())
        if (!leaf->FileName.empty()) parts.push_back(leaf);
    return parts;
}

struct ProgramRun {
    int ExitCode = -1;
    std::string Out;
    std::string Err;
};

// Runs `command` (the program first) in the working folder `cwd` with the
// test's environment plus `environment`, its output kept in `scratch`.
inline ProgramRun RunProgramIn(std::vector<std::string> command, const std::filesystem::path& cwd,
                               const TempFolder& scratch, std::vector<std::string> environment = {}) {
    std::vector<char*> argv;
    for (std::string& arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (char** variable = environ; *variable; ++variable) environment.emplace_back(*variable);
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::filesystem::path out = scratch.Path() / "stdout.txt";
    const std::filesystem::path err = scratch.Path() / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ProgramRun run;
    if (rc != 0) return run;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.Out = ReadFile(out);
    run.Err = ReadFile(err);
    return run;
}

// Runs the pellora program with `args` in the working folder `cwd`.
inline ProgramRun RunPellora(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                             const TempFolder& scratch) {
    std::vector<std::string> command = {PELLORA_EXECUTABLE};
    command.insert(command.end(), args.begin(), args.end());
    return RunProgramIn(command, cwd, scratch);
}

}  // namespace pellora::test
