/*
 * Rewrites the links of a page by cutting the text at each "<", editing the pieces and joining
 * them again, without building a document tree. For each piece RewriteLinks finds the tag name and
 * its link attribute, looks up the rule for that tag, works out the new value and has TagPiece put
 * it in place. Relative links are resolved by ResolveLink against a folder and a base that are
 * worked out once per page. Embedding is left to the caller's function, whose exceptions pass
 * straight through.
 */
#include "server/content/ContentLinks.h"

#include "common/Patterns.h"
#include "common/TextCase.h"
#include "common/TextTools.h"
#include "server/settings/Definitions.h"

#include <vector>

namespace pellora {
namespace {

constexpr PatternOptions kCaseless{false, true};

bool HasOwnScheme(const std::string& link) {
    for (const char* scheme : {"http://", "https://", "file://", "mailto:", "javascript:", "cid:", "data:"})
        if (StartsWithIgnoreCase(link, scheme)) return true;
    return false;
}

// The pieces of the text split at every "<"; the first is the text before the first one.
std::vector<std::string> SplitAtTags(const std::string& html) {
    // Text with n "<" gives n + 1 pieces, some perhaps empty: "a<b>c<d" gives "a", "b>c" and "d".
    // The "<" itself is dropped and put back by RewriteLinks.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', start)) {
        pieces.push_back(html.substr(start, at - start));
        start = at + 1;
    }
    pieces.push_back(html.substr(start));
    return pieces;
}

// One piece after the "<": the tag's SRC or HREF written in the normal form.
class TagPiece {
public:
    explicit TagPiece(std::string& piece) : piece_(piece) {}

    // The leading run of non-blank characters; only names of ASCII letters and "_" count.
    std::string TagName() const {
        const std::string name = GetCapture("^(\\S*)", piece_, 1);
        // A closing tag such as "/a" and a comment opener such as "!--" hold non-word characters,
        // so they yield no name and stay untouched.
        if (name.empty() || IsMatch("[\\W\\d]", name)) return {};
        return name;
    }

    // "SRC", "HREF", or empty for a piece with neither.
    std::string Attribute() const {
        // The blank required in front keeps "data-src" from counting as SRC. SRC wins when a tag
        // has both.
        if (IsMatch("\\sSRC\\s*?=", piece_, kCaseless)) return "SRC";
        if (IsMatch("\\sHREF\\s*?=", piece_, kCaseless)) return "HREF";
        return {};
    }

    // The attribute's value; remembers which form to replace.
    std::string Value(const std::string& attribute) {
        // The closing quote must be the same as the opening one, so the other kind may stand
        // inside the value. The second pattern takes values written without quotes.
        replaced_ = "\\s*" + attribute + "\\s*=\\s*([\"'])(.*?)\\1";
        std::string value = GetCapture(replaced_, piece_, 2, kCaseless);
        if (value.empty()) {
            replaced_ = "\\s*" + attribute + "\\s*=\\s*([^>\\s\"']*)";
            value = GetCapture(replaced_, piece_, 1, kCaseless);
        }
        return value;
    }

    // Needs a call of Value first, which sets the pattern searched for here. "img src=a.png>"
    // becomes "img SRC="a.png" >": the match includes the blank before the attribute, so the new
    // text brings its own.
    void Write(const std::string& attribute, const std::string& value) {
        const std::optional<PatternMatch> match = FindPattern(replaced_, piece_, kCaseless);
        if (!match) return;
        const char quote = value.find('"') != std::string::npos ? '\'' : '"';
        const std::string normal = " " + attribute + "=" + quote + value + quote + " ";
        piece_.replace(match->Offset, match->Length, normal);
    }

private:
    std::string& piece_;
    std::string replaced_;
};

}  // namespace

std::string ResolveLink(const std::string& link, const std::string& folder, const std::string& base,
                        const LinkDelimiters& delimiters) {
    if (HasOwnScheme(link)) return link;
    if (delimiters.Start.empty() && delimiters.End.empty()) {
        // Without this test an empty link would become the folder plus "/".
        if (link.empty()) return link;
    } else if (link.size() >= delimiters.Start.size() + delimiters.End.size() && link.starts_with(delimiters.Start) &&
               link.ends_with(delimiters.End)) {
        return link;
    }
    std::string resolved = link;
    const std::size_t blank = FindIgnoreCase(resolved, "about:blank");
    // Removed before the bare "about:" below, which would otherwise leave "blank" behind.
    // "about:/img/a.gif" loses 6 characters and resolves to base + "/img/a.gif".
    if (blank != std::string::npos) resolved.erase(blank, 11);
    if (resolved.starts_with("about:")) resolved.erase(0, 6);
    if (resolved.starts_with("/")) return base + resolved;
    return folder + "/" + resolved;
}

std::string ContentFolderOf(const pugi::xml_node& definition, const std::string& page) {
    return GetAttribute(definition, "//tags", "contentfolder", GetCapture("(.*?)/[^/]*?$", page, 1, kCaseless));
}

std::string ContentBaseOf(const pugi::xml_node& definition, const std::string& page) {
    return GetAttribute(definition, "//tags", "contentbaseurl", GetCapture("^(.*?//.*?)(/|$)", page, 1, kCaseless));
}

std::string RewriteLinks(const std::string& html, const pugi::xml_node& definition, const std::string& page,
                         const LinkDelimiters& delimiters, const EmbedLink& embed) {
    const std::string folder = ContentFolderOf(definition, page);
    const std::string base = ContentBaseOf(definition, page);
    // A tag without a rule of its own falls back to this one, and to "absolute" when the
    // definition has no others attribute.
    const std::string others = GetAttribute(definition, "//tags", "others", "absolute");
    std::vector<std::string> pieces = SplitAtTags(html);
    bool baseSeen = false;
    std::string result;
    result.reserve(html.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string& piece = pieces[i];
        TagPiece tag(piece);
        const std::string name = tag.TagName();
        const std::string attribute = name.empty() ? std::string() : tag.Attribute();
        if (!attribute.empty()) {
            const std::string rule = GetAttribute(definition, "//tags", LowerText(name), others);
            const std::string value = tag.Value(attribute);
            // After a base tag with a link, anchors under the "absolute" rule keep their value;
            // other tags are still resolved.
            if (EqualsIgnoreCase(name, "base")) baseSeen = true;
            const bool anchorAfterBase = baseSeen && EqualsIgnoreCase(name, "a");
            std::string replacement = value;
            // Links to a place in the page ("#top") keep their value under either rule, but are
            // still written in the normal form below.
            if (!value.starts_with("#") && EqualsIgnoreCase(rule, "absolute") && !anchorAfterBase)
                replacement = ResolveLink(value, folder, base, delimiters);
            else if (!value.starts_with("#") && EqualsIgnoreCase(rule, "embed"))
                replacement = embed(value, folder, base);
            tag.Write(attribute, replacement);
        }
        if (i > 0) result += '<';
        result += piece;
    }
    return result;
}

}  // namespace pellora
