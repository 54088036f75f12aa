// The checks the configuration program runs before saving. Messages read
// newest first (AppendError); each starts with "- ".
#include "config/model/Model.h"

#include "common/Numeric.h"
#include "common/Patterns.h"
#include "common/TextCase.h"
#include "common/TextTools.h"
#include "server/queue/NextRun.h"

#include <cmath>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace pellora::config {
namespace {

std::size_t CountOf(std::string_view text, char c) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

// The schedule divides by these, so only whole numbers from 1 up will do.
bool IsPositiveWholeNumber(const std::string& text) {
    const std::optional<double> number = ParseNumber(text);
    // The empty optional is tested first because dereferencing it is undefined. "1" and "1000000"
    // pass, while "0", "2.5" and "1000001" fail.
    return number && *number >= 1 && *number == std::floor(*number) && *number <= 1e6;
}

bool IsDate(const std::string& text) { return TryDateText(text).has_value(); }

// A date, a time, or a date followed by a time.
bool IsDateOrTime(const std::string& text) {
    // The whole text is tried first, as a date or as a time. Only then is it cut at its first
    // space, where the left part must be a date and the rest, without surrounding blanks, a time.
    // Empty text has no space to cut at.
    const std::string trimmed(TrimBlanks(text));
    if (IsDate(trimmed) || TryTimeText(trimmed)) return true;
    const auto space = trimmed.find(' ');
    return space != std::string::npos && IsDate(trimmed.substr(0, space)) &&
           TryTimeText(std::string(TrimBlanks(trimmed.substr(space + 1)))).has_value();
}

// Whether `days` names at least one weekday, as the schedule reads it.
bool NamesAWeekday(const std::string& days) {
    // Each name is looked for inside the text, so the order of the days and what separates them do
    // not matter.
    for (const char* day : {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"})
        if (ContainsIgnoreCase(days, day)) return true;
    return false;
}

}  // namespace

std::string FilterPatternError(const std::string& filter) {
    for (const std::string& entry : SplitText(filter, "###")) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos) continue;
        // Compiled as the queue compiles it for each request.
        const std::optional<std::string> error =
            PatternError(entry.substr(equals + 1), PatternOptions{.MultiLine = true, .IgnoreCase = true});
        if (error) return "The filter pattern of " + entry.substr(0, equals) + " does not compile: " + *error;
    }
    return {};
}

bool Section::ValidateMailSettings() {
    ValidationError.clear();
    if (deleted_) return true;
    const std::string sendMethod = GetValue("SendMethod");
    if (sendMethod == "2") {
        if (GetValue("RemoteServerName").empty()) AppendError("- Remote Server Name must be provided");
        if (!IsNumeric(GetValue("RemoteServerPort")))
            AppendError("- Remote Server Port must be a number. The most common value is 25");
    }
    if (sendMethod == "1") {
        const std::string folder = GetValue("LocalMailPickupFolder");
        if (folder.empty()) {
            AppendError("- Local Pickup Folder must be provided");
        } else {
            // The server reads a relative folder below the installation.
            std::error_code ec;
            const fs::path path = fs::path(folder).is_absolute() ? fs::path(folder) : ini_->Home().Locate(folder);
            if (!fs::is_directory(path, ec)) AppendError("- Local Pickup Folder does not exist");
        }
    }
    const std::string authentication = GetValue("AuthenticationMethod");
    const std::string username = GetValue("Username");
    if (authentication == "2") {
        const std::vector<std::string> parts = SplitText(username, '\\');
        if (parts.size() == 2 && parts[0].empty()) AppendError("- When using NTLM authentication, domain must be provided");
        if (parts.size() == 2 && parts[1].empty()) AppendError("- Username must be provided");
        if (CountOf(username, '\\') != 1)
            AppendError("- When using NTML authentication, both username and domain must be provided");
    }
    if ((authentication == "1" || authentication == "3") && username.empty()) AppendError("- Username must be provided");
    if (authentication == "3" && GetValue("OAuthServiceAccountFile").empty()) {
        if (GetValue("OAuthTokenEndpoint").empty()) AppendError("- OAuth token endpoint must be provided");
        if (GetValue("OAuthClientId").empty()) AppendError("- OAuth client ID must be provided");
    }
    if (GetValue("SenderEmail").empty()) AppendError("- Sender's email must be provided");
    if (!IsNumeric(GetValue("ConnectionTimeout"))) AppendError("- Timeout must be a number");
    return ValidationError.empty();
}

bool Section::ValidateSqlSettings() {
    ValidationError.clear();
    if (deleted_) return true;
    if (GetValue("ConnectionType") == "Sql" && GetValue("SqlUsername").empty())
        AppendError("- Username must be provided");
    if (GetValue("PrimaryMailServer").empty()) AppendError("- Primary mail server must be provided");
    return ValidationError.empty();
}

bool Section::ValidateAdminSettings() {
    ValidationError.clear();
    if (deleted_) return true;
    // The scheduler account is asked for only when there are queue sections to count.
    if (ini_->NumOfSections(SectionType::Queue) == 0) return true;
    if (GetValue("SchedulerUsername").empty()) AppendError("- Scheduler Username must be provided");
    if (GetValue("SchedulerPassword").empty()) AppendError("- Scheduler Password must be provided");
    return ValidationError.empty();
}

bool Section::ValidateQueueSettings() {
    ValidationError.clear();
    if (deleted_) return true;
    if (!IsPositiveWholeNumber(GetValue("every"))) AppendError("- The field Every must be a number");
    if (GetValue("frequency") == "weekly" && !NamesAWeekday(GetValue("days")))
        AppendError("- Weekly frequency is selected, but no days have been specified");
    std::string byDefault = GetValue("queuebydefault");
    if (byDefault.empty()) byDefault = "none";
    if (byDefault == "filter" && GetValue("queuebydefaultfilter").empty())
        AppendError("- You chose to queue by default based on a filter but the filter is empty");
    if (const std::string refused = FilterPatternError(GetValue("queuebydefaultfilter")); !refused.empty())
        AppendError("- " + refused);
    if (byDefault != "none" && GetValue("queuebydefaultservers").empty())
        AppendError("- You chose to queue by default but did not specify what servers the queue should apply to");
    const bool once = GetValue("occurstype") == "once";
    if (!once && !IsPositiveWholeNumber(GetValue("occursevery")))
        AppendError("- The daily frequency field Every must be a number");
    if (!once && GetValue("span").empty()) AppendError("- The daily frequency time span must be provided");
    if (once && !IsDateOrTime(GetValue("occursonce"))) AppendError("- Occurs once value should be a date");
    const std::string startTime = GetValue("starttime");
    if (!startTime.empty() && !IsDateOrTime(startTime)) AppendError("- The Starting At field has an invalid value");
    const std::string endTime = GetValue("endtime");
    if (!endTime.empty() && !IsDateOrTime(endTime)) AppendError("- The Ending At field has an invalid value");
    const std::string startDate = GetValue("startdate");
    if (!startDate.empty() && !IsDate(startDate)) AppendError("- The Start Date field has an invalid value");
    if (GetValue("hasenddate") == "1") {
        const auto end = TryDateText(GetValue("enddate"));
        const auto start = TryDateText(startDate);
        if (!end)
            AppendError("- The End Date field has an invalid value");
        else if (!start)
            AppendError("- The Start Date field has an invalid value");
        else if (*start > *end)
            AppendError("- The End Date occurs before the Start Date");
    }
    return ValidationError.empty();
}

}  // namespace pellora::config
