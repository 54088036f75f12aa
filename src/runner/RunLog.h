// The queue runner's record of each run: one entry of three kinds, each with
// its fixed event ID, written to syslog (identity "Pellora Queue") and
// appended as one line to Logs/pelrun.log of the installation.
#pragma once

#include "common/InstallFolder.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pellora {

// Severity in the top two bits, the customer bit, the code in the low word.
inline constexpr std::uint32_t kEventQueueProcessed = 0x60000001;
inline constexpr std::uint32_t kEventQueueProcessedWithErrors = 0xA0000002;
inline constexpr std::uint32_t kEventPelrunError = 0xE0000003;

inline constexpr const char* kRunLogIdentity = "Pellora Queue";
inline constexpr const char* kRunLogFile = "Logs/pelrun.log";
// Past this size the file is moved to pelrun.log.1 and a new one begun.
inline constexpr std::uintmax_t kRunLogMaxBytes = 10u * 1024u * 1024u;

enum class RunLogType { Information, Warning, Error };

struct RunLogEntry {
    RunLogType Type;
    std::uint32_t EventId;
    std::string Text;
};

// Warning when the last result line contains "error" in any case (some
// recipients failed), else information.
RunLogType OutcomeOf(const std::vector<std::string>& resultLines);

RunLogEntry ProcessedEntry(const std::string& batchId);
RunLogEntry ProcessedWithErrorsEntry(const std::string& batchId, const std::vector<std::string>& resultLines);
RunLogEntry PelrunErrorEntry(const std::string& description, const std::string& batchId);

// The information or warning entry that the result lines call for.
RunLogEntry OutcomeEntry(const std::string& batchId, const std::vector<std::string>& resultLines);

// The text with CR, LF, other control characters and the backslash written
// as escapes, so one entry stays one line.
std::string OneLine(const std::string& text);

// "Warning" and so on, as the log file names the types.
const char* TypeName(RunLogType type);

class RunLog {
public:
    explicit RunLog(std::filesystem::path file, std::uintmax_t maxBytes = kRunLogMaxBytes);
    static RunLog Of(const InstallFolder& home) { return RunLog(home.Locate(kRunLogFile)); }

    // Sends the entry to syslog, then appends its line to the file (mode
    // 0600). Raises std::runtime_error when the file cannot be written; the
    // syslog entry has been sent by then.
    void Write(const RunLogEntry& entry) const;

    const std::filesystem::path& File() const { return file_; }

private:
    void AppendLine(const std::string& line) const;

    std::filesystem::path file_;
    std::uintmax_t maxBytes_;
};

}  // namespace pellora
