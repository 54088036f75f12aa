// GUIDs in their usual text form: 38 characters, upper-case hexadecimal in the
// 8-4-4-4-12 grouping, in braces. They name request folders and the key.
#pragma once

#include <string>
#include <string_view>

namespace pellora {

std::string GenerateGUID();

bool IsGuidText(std::string_view text);

}  // namespace pellora
