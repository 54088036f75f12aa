/*
 * Runs a Python HTTP server as a child process for as long as the object lives. The constructor
 * starts it on a temporary folder and blocks until it prints its port, so the port is known once
 * construction succeeds. Requests reads the log in that same folder, and the destructor kills and
 * reaps the child.
 */
#include "support/HttpServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace pellora::test {

HttpServer::HttpServer() {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the test HTTP server");
    const std::string script = std::string(PELLORA_SOURCE_DIR) + "/tests/support/http_server.py";
    const std::string folder = folder_.Path().string();
    std::vector<std::string> args = {"/usr/bin/python3", script, "--folder", folder};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 survives exec, while both original ends close there. With the parent's
    // write end closed as well, a child that dies early gives end of file at once instead of using
    // up the timeout.
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (rc != 0) {
        ::close(pipe[0]);
        throw std::runtime_error("could not start the test HTTP server");
    }
    const std::string line = ReadLine(pipe[0], 15000);
    ::close(pipe[0]);
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("the test HTTP server did not start: " + line);
    // "PORT 8080" leaves "8080"; stoi stops at the line end.
    port_ = std::stoi(line.substr(5));
}

HttpServer::~HttpServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

// Gives an empty list while there is no log file.
std::vector<std::string> HttpServer::Requests() const {
    std::vector<std::string> paths;
    std::ifstream log(folder_.Path() / "requests.log");
    for (std::string line; std::getline(log, line);) paths.push_back(line);
    return paths;
}

}  // namespace pellora::test
