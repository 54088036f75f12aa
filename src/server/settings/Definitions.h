// Definition files: small XML documents, one folder per kind below the
// installation folder, chosen by a reference text from a request that may also
// change single attributes for that request alone. Every reader of a
// definition goes through the attribute readers here.
#pragma once

#include "common/InstallFolder.h"

#include <pugixml.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellora {

// A definition is a few kilobytes; anything larger is refused unread, since the
// name that picks the file comes from a request.
inline constexpr std::uintmax_t kMaxDefinitionFileBytes = 8u * 1024u * 1024u;

// Raised by GetAttribute for an expression that is not valid or selects
// something other than an element.
inline constexpr std::int32_t kErrorBadAttributeExpression = 50348;

// Loads the definition of `kind` named by `reference` (name, then overrides
// separated by ";//") and applies the overrides to the loaded copy only.
pugi::xml_document GetDef(const InstallFolder& install, const std::string& reference,
                          const std::string& kind);

// Whether `name` (or `name` + ".xml") is a file of the kind's folder; a name
// that is not a plain file name never is.
bool DefinitionExists(const InstallFolder& install, const std::string& name, const std::string& kind);

// The attribute of the first element `expression` selects: empty text when no
// element matches, `defaultValue` when the attribute is missing or empty.
std::string GetAttribute(const pugi::xml_node& document, const std::string& expression,
                         const std::string& attribute, const std::string& defaultValue);

// `defaultValue` when the element or the attribute is missing or empty;
// otherwise the attribute must be numeric text.
double GetAttributeDouble(const pugi::xml_node& document, const std::string& expression,
                          const std::string& attribute, double defaultValue);

// As GetAttributeDouble; true exactly when the number is 1.
bool GetAttributeBoolean(const pugi::xml_node& document, const std::string& expression,
                         const std::string& attribute, bool defaultValue);

}  // namespace pellora
