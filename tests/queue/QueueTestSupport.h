// A queue file in a throw-away installation folder, and what tests read back.
#pragma once

#include "server/queue/ScheduleTask.h"
#include "support/TempFolder.h"

#include <pugixml.hpp>

#include <string>

namespace pellora::test {

inline constexpr const char* kEmptyQueue = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<queue></queue>\n";

inline LocalTime FixedNow() {
    using namespace std::chrono;
    return local_days{year{2005} / March / 14} + hours{8} + minutes{30} + seconds{15};
}

inline QueuedUnit Unit(const std::string& recipient, const std::string& from = "sender@example.com") {
    QueuedUnit unit;
    unit.Guid = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
    unit.Title = "Daily results";
    unit.Body = "Your results";
    unit.Run = BatchRun::Named("nightly");
    unit.Recipient = recipient;
    unit.FromAddress = from;
    unit.MessageFormat = "TEXT";
    unit.Subject = "Report";
    unit.SqlServer = "main";
    unit.ExceptionMode = "stop";
    return unit;
}

// Queue.xml read back, failing the test when it does not parse.
inline void LoadQueue(const std::filesystem::path& file, pugi::xml_document& document) {
    const std::string text = ReadFile(file);
    const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size());
    if (!parsed) throw std::runtime_error(std::string("Queue.xml does not parse: ") + parsed.description());
}

}  // namespace pellora::test
