/*
 * Converts between the queue's stored text and a pugixml document, and finds characters that such
 * a file could not hold. ParseQueue fills a document owned by the caller and hands back its root,
 * callers read and change nodes through the attribute helpers, and QueueText writes the document
 * out again.
 */
#include "server/queue/QueueDocument.h"

#include "common/Utf8Text.h"

#include <fmt/format.h>

#include <sstream>

namespace pellora {

pugi::xml_node ParseQueue(pugi::xml_document& document, const std::string& text) {
    // A blank text gets a new "queue" root inside the caller's document, so units can be added and
    // saved as with an existing file.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return document.append_child("queue");
    const pugi::xml_parse_result parsed =
        document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) throw QueueFault(std::string("Queue.xml is not XML: ") + parsed.description());
    pugi::xml_node root = document.document_element();
    if (!root) throw QueueFault("Queue.xml has no root element");
    return root;
}

std::optional<std::string> UnstorableCharacter(const std::string& text) {
    std::size_t position = 0;  // in characters, counted from 1
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Continuation bytes (10xxxxxx) do not start a character. In "é" followed by byte 01, the
        // bytes are C3 A9 01 and the report says character 2, not 3.
        if ((byte & 0xC0) != 0x80) ++position;
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r')
            return fmt::format("U+{:04X} at character {}", byte, position);
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
        if (byte == 0xEF && text.compare(i + 1, 2, "\xBF\xBE") == 0)
            return fmt::format("U+FFFE at character {}", position);
        // At the end of the text compare sees fewer than two bytes and simply finds no match.
        if (byte == 0xEF && text.compare(i + 1, 2, "\xBF\xBF") == 0)
            return fmt::format("U+FFFF at character {}", position);
    }
    // Bytes that are not UTF-8 would leave the file unreadable to every XML reader.
    const std::size_t valid = ValidUtf8Length(text);
    // For "ab" followed by byte FF, two bytes are valid, so the report names character 3.
    if (valid < text.size())
        return fmt::format("the byte 0x{:02X}, which is not UTF-8, at character {}",
                           static_cast<unsigned char>(text[valid]), CountValidCharacters(text.substr(0, valid)) + 1);
    return std::nullopt;
}

std::string Attribute(const pugi::xml_node& node, const char* name) { return node.attribute(name).value(); }

// The node is a handle, so passing it by value still changes the document.
void SetAttribute(pugi::xml_node node, const char* name, const std::string& value) {
    pugi::xml_attribute attribute = node.attribute(name);
    if (!attribute) attribute = node.append_attribute(name);
    attribute = value.c_str();
}

std::string QueueText(const pugi::xml_document& document) {
    std::ostringstream text;
    document.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
    return text.str();
}

}  // namespace pellora
