// Link rewriting for the content path: every SRC or HREF link of a page is
// made absolute against the page's address, embedded, or left alone, by the
// rules of a content path definition, and written in one normal form.
#pragma once

#include <pugixml.hpp>

#include <functional>
#include <string>

namespace pellora {

struct LinkDelimiters {
    std::string Start;  // of merge placeholders; a link between them is a merge field
    std::string End;
};

// The link made absolute: base + link for "/...", else folder + "/" + link.
// Links with a scheme of their own (http, https, file, mailto, javascript,
// cid, data) and merge fields come back unchanged.
std::string ResolveLink(const std::string& link, const std::string& folder, const std::string& base,
                        const LinkDelimiters& delimiters);

// The folder and base a page's relative links resolve against: the
// definition's contentfolder and contentbaseurl, else taken from the address.
std::string ContentFolderOf(const pugi::xml_node& definition, const std::string& page);
std::string ContentBaseOf(const pugi::xml_node& definition, const std::string& page);

// What the "embed" rule does with one link: the text that replaces it.
using EmbedLink = std::function<std::string(const std::string& link, const std::string& folder,
                                            const std::string& base)>;

// Every handled SRC or HREF attribute of `html` rewritten by the rules of
// `definition` (//tags: a rule per tag name, `others` for the rest; rules
// "absolute", "embed", or anything else to leave the value).
std::string RewriteLinks(const std::string& html, const pugi::xml_node& definition, const std::string& page,
                         const LinkDelimiters& delimiters, const EmbedLink& embed);

}  // namespace pellora
