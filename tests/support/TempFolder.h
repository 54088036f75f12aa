// A folder that lives for one test and is removed with everything in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pellora::test {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }

    // Writes `content` to `relative` below the folder, creating parent folders.
    std::filesystem::path Write(std::string_view relative, std::string_view content) const;
    // Write, readable and writable by the owner only, as a key file must be.
    std::filesystem::path WritePrivate(std::string_view relative, std::string_view content) const;

private:
    std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);

// Reads from `fd` until a whole line arrived (with its end), waiting at most
// `timeoutMs` for each piece; what came so far when it ends or times out.
std::string ReadLine(int fd, int timeoutMs);

}  // namespace pellora::test
