/*
 * Converts the queue's text to a pugixml document and back, as UTF-8 both ways; the root handed
 * out is a handle into the caller's document, which must outlive it.
 */
#include "server/queue/QueueDocument.h"

#include <sstream>

namespace pellora {

pugi::xml_node ParseQueue(pugi::xml_document& document, const std::string& text) {
    // This branch appends, so the document passed in must be empty or it would gain a second root.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return document.append_child("queue");
    const pugi::xml_parse_result parsed =
        document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) throw QueueFault(std::string("Queue.xml is not XML: ") + parsed.description());
    pugi::xml_node root = document.document_element();
    if (!root) throw QueueFault("Queue.xml has no root element");
    return root;
}

std::string QueueText(const pugi::xml_document& document) {
    std::ostringstream text;
    document.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
    return text.str();
}

}  // namespace pellora
