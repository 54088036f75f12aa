#include "server/mail/HtmlToText.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace pellora {
namespace {

struct DocDeleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

const std::set<std::string, std::less<>> kSkipped = {"script", "style", "head", "title", "noscript",
                                                     "template", "object", "iframe"};
// Elements that stand apart from their neighbours by an empty line.
const std::set<std::string, std::less<>> kParagraphs = {"p",  "h1",         "h2", "h3", "h4",  "h5",    "h6",
                                                        "ul", "ol",         "dl", "pre", "table", "blockquote",
                                                        "hr", "figure", "address"};
// Elements that start on a line of their own.
const std::set<std::string, std::less<>> kBlocks = {
    "div",  "li",     "tr",      "dt",     "dd",   "caption", "section", "article", "aside", "header",
    "footer", "nav", "main", "form", "fieldset", "details", "summary", "center", "figcaption", "body"};

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string NameOf(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

std::string AttributeOf(const xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!value) return {};
    std::string text = reinterpret_cast<const char*>(value);
    xmlFree(value);
    return text;
}

// Collects text the way a reader sees it: runs of blanks become one space,
// and line breaks are only ever added, never doubled past one empty line.
class TextWriter {
public:
    void Text(std::string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (IsHtmlSpace(text[i])) {
                pendingSpace_ = true;
            } else if (text.substr(i, 2) == "\xC2\xA0") {  // a no-break space stays a space
                Put(" ");
                ++i;
            } else {
                Put(std::string_view(&text[i], 1));
            }
        }
    }

    void Preformatted(std::string_view text) {
        pendingSpace_ = false;
        for (char c : text) {
            if (c == '\r') continue;
            out_ += c;
            breaks_ = c == '\n' ? breaks_ + 1 : 0;
        }
    }

    void EnsureBreaks(int count) {
        if (count == 0) return;
        pendingSpace_ = false;
        if (out_.empty()) return;
        while (breaks_ < count) {
            out_ += '\n';
            ++breaks_;
        }
    }

    void ForcedBreak() {
        pendingSpace_ = false;
        out_ += '\n';
        ++breaks_;
    }

    void Raw(std::string_view text) {
        pendingSpace_ = false;
        out_ += text;
        breaks_ = 0;
    }

    std::string Finish() const;

private:
    void Put(std::string_view visible) {
        if (pendingSpace_ && breaks_ == 0 && !out_.empty()) out_ += ' ';
        pendingSpace_ = false;
        out_ += visible;
        breaks_ = 0;
    }

    std::string out_;
    int breaks_ = 0;
    bool pendingSpace_ = false;
};

// Trailing blanks go, at most one empty line stands between two lines.
std::string TextWriter::Finish() const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= out_.size()) {
        std::size_t end = out_.find('\n', start);
        if (end == std::string::npos) end = out_.size();
        std::string line = out_.substr(start, end - start);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
        const bool repeatedEmpty = line.empty() && (lines.empty() || lines.back().empty());
        if (!repeatedEmpty) lines.push_back(std::move(line));
        start = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

class Converter {
public:
    std::string Convert(const xmlNode* root) {
        for (const xmlNode* node = root; node; node = node->next) Node(node);
        return writer_.Finish();
    }

private:
    void Children(const xmlNode* node) {
        for (const xmlNode* child = node->children; child; child = child->next) Node(child);
    }

    void Node(const xmlNode* node) {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            const char* content = reinterpret_cast<const char*>(node->content);
            if (!content) return;
            if (preDepth_ > 0)
                writer_.Preformatted(content);
            else
                writer_.Text(content);
        } else if (node->type == XML_ELEMENT_NODE) {
            Element(node);
        }
    }

    void Element(const xmlNode* node) {
        const std::string name = NameOf(node);
        if (kSkipped.contains(name)) return;
        if (name == "br") return writer_.ForcedBreak();
        if (name == "img") return writer_.Text(AttributeOf(node, "alt"));
        const int breaks = kParagraphs.contains(name) ? 2 : kBlocks.contains(name) ? 1 : 0;
        writer_.EnsureBreaks(breaks);
        Open(name);
        if (name != "hr") Children(node);
        Close(node, name);
        writer_.EnsureBreaks(breaks);
    }

    void Open(const std::string& name) {
        if (name == "pre") ++preDepth_;
        if (name == "tr") cells_.push_back(0);
        if ((name == "td" || name == "th") && !cells_.empty() && cells_.back()++ > 0) writer_.Raw("\t");
        if (name == "ul" || name == "ol") lists_.push_back(name == "ol" ? 1 : 0);
        if (name == "li") {
            if (!lists_.empty() && lists_.back() > 0)
                writer_.Raw(std::to_string(lists_.back()++) + ". ");
            else
                writer_.Raw("* ");
        }
        if (name == "hr") writer_.Raw("----------");
    }

    void Close(const xmlNode* node, const std::string& name) {
        if (name == "pre") --preDepth_;
        if (name == "tr" && !cells_.empty()) cells_.pop_back();
        if ((name == "ul" || name == "ol") && !lists_.empty()) lists_.pop_back();
        if (name == "a") LinkTarget(node);
    }

    // A link shows where it leads, unless it points into the message itself.
    void LinkTarget(const xmlNode* node) {
        const std::string href = AttributeOf(node, "href");
        if (href.empty() || href.starts_with("#") || href.starts_with("cid:") || href.starts_with("mailto:"))
            return;
        const std::string text = TextContent(node);
        if (text.find(href) != std::string::npos) return;
        writer_.Text(" <" + href + ">");
    }

    static std::string TextContent(const xmlNode* node) {
        xmlChar* content = xmlNodeGetContent(node);
        if (!content) return {};
        std::string text = reinterpret_cast<const char*>(content);
        xmlFree(content);
        return text;
    }

    TextWriter writer_;
    int preDepth_ = 0;
    std::vector<int> cells_;
    std::vector<int> lists_;
};

}  // namespace

std::string HtmlToText(std::string_view html) {
    static std::once_flag started;
    std::call_once(started, xmlInitParser);
    if (html.empty()) return {};
    if (html.size() > static_cast<std::size_t>(INT_MAX)) throw std::runtime_error("The HTML body is too large.");
    const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                        XML_PARSE_HUGE;
    std::unique_ptr<xmlDoc, DocDeleter> doc(
        htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", options));
    if (!doc) return {};
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root) return {};
    return Converter().Convert(root);
}

}  // namespace pellora
