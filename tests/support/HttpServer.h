// A real HTTP server on loopback for tests: Python's http.server serving a
// folder (http_server.py beside this file), with a redirect and a page behind
// a Basic login.
#pragma once

#include "support/TempFolder.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace pellora::test {

class HttpServer {
public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int Port() const { return port_; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // A file the server serves, at `relative` below its folder.
    void Serve(const std::string& relative, const std::string& content) const { folder_.Write(relative, content); }
    // The paths requested so far, in order.
    std::vector<std::string> Requests() const;

private:
    TempFolder folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace pellora::test
