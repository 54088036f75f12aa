// Queue.xml as a document: parsed from and written back to the store's text.
#pragma once

#include <pugixml.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace pellora {

// The queue text is not a queue document.
struct QueueFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The root element of `text`; a blank text (no queue file yet) is an empty
// queue. Raises QueueFault for anything that is not an XML document.
pugi::xml_node ParseQueue(pugi::xml_document& document, const std::string& text);

// The first character of `text` that an XML 1.0 file cannot hold, even as a
// reference (C0 controls other than tab, line feed and carriage return, NUL,
// U+FFFE, U+FFFF), described as "U+0001 at character 5"; nullopt when none.
std::optional<std::string> UnstorableCharacter(const std::string& text);

// An attribute's text; empty when the node has none.
std::string Attribute(const pugi::xml_node& node, const char* name);
// Sets the attribute, adding it when the node has none.
void SetAttribute(pugi::xml_node node, const char* name, const std::string& value);

// The document as UTF-8 text, indented.
std::string QueueText(const pugi::xml_document& document);

}  // namespace pellora
