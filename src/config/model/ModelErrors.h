// Failures of the configuration program's settings model. Sources read
// "PelloraConfig.exe, <class>, <operation>".
#pragma once

#include <cstdint>
#include <string>

namespace pellora::config {

// The settings file cannot be read, or holds no section at all.
inline constexpr std::int32_t kErrorIniNotLoaded = 50100;
// A section name is not of the form PREFIX:name.
inline constexpr std::int32_t kErrorBadSectionName = 50101;
// An entry of a section has no "=".
inline constexpr std::int32_t kErrorBadParameter = 50110;
// A section (or its removal) could not be written.
inline constexpr std::int32_t kErrorSectionNotSaved = 50111;
// A queue name that cannot be a plain file name of QUEUEDefinitions.
inline constexpr std::int32_t kErrorBadQueueName = 50120;
// A section of that name exists already and is not deleted.
inline constexpr std::int32_t kErrorDuplicateSection = 50121;

std::string ConfigSource(const std::string& className, const std::string& operation);

}  // namespace pellora::config
