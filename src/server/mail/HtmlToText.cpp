#include "server/mail/HtmlToText.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {
namespace {

// What an element does to the text beside its line breaks.
enum class Role : unsigned char { Plain, Skipped, Break, Image, Rule, Pre, List, OrderedList, Item, Row, Cell, Link };

struct ElementRule {
    std::string_view name;
    Role role;
    // 2: stands apart from its neighbours by an empty line; 1: starts on a line of its own.
    int breaks;
};

// Sorted by name for the binary search; every other element is Plain, 0.
constexpr std::array kRules = {
    ElementRule{"a", Role::Link, 0},           ElementRule{"address", Role::Plain, 2},
    ElementRule{"article", Role::Plain, 1},    ElementRule{"aside", Role::Plain, 1},
    ElementRule{"blockquote", Role::Plain, 2}, ElementRule{"body", Role::Plain, 1},
    ElementRule{"br", Role::Break, 0},         ElementRule{"caption", Role::Plain, 1},
    ElementRule{"center", Role::Plain, 1},     ElementRule{"dd", Role::Plain, 1},
    ElementRule{"details", Role::Plain, 1},    ElementRule{"div", Role::Plain, 1},
    ElementRule{"dl", Role::Plain, 2},         ElementRule{"dt", Role::Plain, 1},
    ElementRule{"fieldset", Role::Plain, 1},   ElementRule{"figcaption", Role::Plain, 1},
    ElementRule{"figure", Role::Plain, 2},     ElementRule{"footer", Role::Plain, 1},
    ElementRule{"form", Role::Plain, 1},       ElementRule{"h1", Role::Plain, 2},
    ElementRule{"h2", Role::Plain, 2},         ElementRule{"h3", Role::Plain, 2},
    ElementRule{"h4", Role::Plain, 2},         ElementRule{"h5", Role::Plain, 2},
    ElementRule{"h6", Role::Plain, 2},         ElementRule{"head", Role::Skipped, 0},
    ElementRule{"header", Role::Plain, 1},     ElementRule{"hr", Role::Rule, 2},
    ElementRule{"iframe", Role::Skipped, 0},   ElementRule{"img", Role::Image, 0},
    ElementRule{"li", Role::Item, 1},          ElementRule{"main", Role::Plain, 1},
    ElementRule{"nav", Role::Plain, 1},        ElementRule{"noscript", Role::Skipped, 0},
    ElementRule{"object", Role::Skipped, 0},   ElementRule{"ol", Role::OrderedList, 2},
    ElementRule{"p", Role::Plain, 2},          ElementRule{"pre", Role::Pre, 2},
    ElementRule{"script", Role::Skipped, 0},   ElementRule{"section", Role::Plain, 1},
    ElementRule{"style", Role::Skipped, 0},    ElementRule{"summary", Role::Plain, 1},
    ElementRule{"table", Role::Plain, 2},      ElementRule{"td", Role::Cell, 0},
    ElementRule{"template", Role::Skipped, 0}, ElementRule{"th", Role::Cell, 0},
    ElementRule{"title", Role::Skipped, 0},    ElementRule{"tr", Role::Row, 1},
    ElementRule{"ul", Role::List, 2},
};
static_assert(std::is_sorted(kRules.begin(), kRules.end(),
                             [](const ElementRule& a, const ElementRule& b) { return a.name < b.name; }));

ElementRule RuleOf(std::string_view name) {
    const auto* found = std::lower_bound(kRules.begin(), kRules.end(), name,
                                         [](const ElementRule& rule, std::string_view n) { return rule.name < n; });
    if (found != kRules.end() && found->name == name) return *found;
    return {name, Role::Plain, 0};
}

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view View(const xmlChar* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// The value of an attribute in libxml2's name/value list; empty when absent.
std::string_view AttributeOf(const xmlChar** attributes, std::string_view name) {
    if (!attributes) return {};
    for (const xmlChar** pair = attributes; pair[0]; pair += 2)
        if (View(pair[0]) == name) return View(pair[1]);
    return {};
}

// Collects text the way a reader sees it: runs of blanks become one space,
// and line breaks are only ever added, never doubled past one empty line.
// Lines are finished as they end: trailing blanks go, and at most one empty
// line stands between two lines.
class TextWriter {
public:
    // libxml2 hands over whole characters, so a no-break space never comes
    // split between two pieces of text.
    void Text(std::string_view text) {
        std::size_t i = 0;
        while (i < text.size()) {
            if (IsHtmlSpace(text[i])) {
                pendingSpace_ = true;
                ++i;
            } else if (text.substr(i, 2) == "\xC2\xA0") {  // a no-break space stays a space
                Put(" ");
                i += 2;
            } else {
                std::size_t end = i + 1;
                while (end < text.size() && !IsHtmlSpace(text[end]) && text[end] != '\xC2') ++end;
                Put(text.substr(i, end - i));
                i = end;
            }
        }
    }

    void Preformatted(std::string_view text) {
        pendingSpace_ = false;
        for (char c : text) {
            if (c == '\r') continue;
            Emit(c);
            breaks_ = c == '\n' ? breaks_ + 1 : 0;
        }
    }

    void EnsureBreaks(int count) {
        if (count == 0) return;
        pendingSpace_ = false;
        if (!wrote_) return;
        while (breaks_ < count) {
            EndLine();
            ++breaks_;
        }
    }

    void ForcedBreak() {
        pendingSpace_ = false;
        wrote_ = true;
        EndLine();
        ++breaks_;
    }

    void Raw(std::string_view text) {
        pendingSpace_ = false;
        Append(text);
        breaks_ = 0;
    }

    // The text is rarely longer than the markup; room never written is never
    // made resident.
    void Reserve(std::size_t bytes) { out_.reserve(bytes); }

    std::string Finish() {
        TrimLine();
        while (!out_.empty() && out_.back() == '\n') out_.pop_back();
        return std::move(out_);
    }

private:
    void Put(std::string_view visible) {
        if (pendingSpace_ && breaks_ == 0 && wrote_) Append(" ");
        pendingSpace_ = false;
        Append(visible);
        breaks_ = 0;
    }

    void Emit(char c) {
        wrote_ = true;
        if (c == '\n')
            EndLine();
        else
            out_ += c;
    }

    void Append(std::string_view text) {
        if (text.empty()) return;
        wrote_ = true;
        out_ += text;
    }

    void TrimLine() {
        while (out_.size() > lineStart_ && (out_.back() == ' ' || out_.back() == '\t')) out_.pop_back();
    }

    // Ends the current line; an empty line after an empty one (or first of
    // all) is dropped, and Finish drops the empty lines at the end.
    void EndLine() {
        TrimLine();
        const bool empty = out_.size() == lineStart_;
        if (empty && (lineStart_ == 0 || lastLineEmpty_)) return;
        out_ += '\n';
        lineStart_ = out_.size();
        lastLineEmpty_ = empty;
    }

    std::string out_;
    std::size_t lineStart_ = 0;  // where the current, unfinished line begins in out_
    bool lastLineEmpty_ = false;
    bool wrote_ = false;         // anything written at all, kept lines or not
    int breaks_ = 0;             // line breaks written since the last visible text
    bool pendingSpace_ = false;
};

// Turns libxml2's parse events into text as they come: one pass, no tree.
// Events nest as the elements of the tree libxml2 would have built, implied
// end tags included.
class Converter {
public:
    explicit Converter(std::size_t htmlBytes) {
        open_.reserve(64);
        writer_.Reserve(htmlBytes);
    }

    void Start(std::string_view name, const xmlChar** attributes) {
        if (skipDepth_ > 0) {
            ++skipDepth_;
            open_.push_back({Role::Plain, 0});
            return;
        }
        const ElementRule rule = RuleOf(name);
        open_.push_back({rule.role, rule.breaks});
        switch (rule.role) {
            case Role::Skipped: skipDepth_ = 1; return;
            case Role::Break: return writer_.ForcedBreak();
            case Role::Image: return writer_.Text(AttributeOf(attributes, "alt"));
            default: break;
        }
        writer_.EnsureBreaks(rule.breaks);
        Open(rule.role, attributes);
    }

    void End() {
        if (open_.empty()) return;
        const OpenElement element = open_.back();
        open_.pop_back();
        if (skipDepth_ > 0) {
            --skipDepth_;
            return;
        }
        if (element.role == Role::Break || element.role == Role::Image) return;
        Close(element.role);
        writer_.EnsureBreaks(element.breaks);
    }

    void Characters(std::string_view text) {
        if (open_.empty()) return;  // outside every element: no tree would keep it
        if (!links_.empty()) linkText_ += text;
        if (skipDepth_ > 0) return;
        if (preDepth_ > 0)
            writer_.Preformatted(text);
        else
            writer_.Text(text);
    }

    std::string Finish() { return writer_.Finish(); }

private:
    struct OpenElement {
        Role role;
        int breaks;
    };

    struct OpenLink {
        std::string href;
        std::size_t textStart;
    };

    void Open(Role role, const xmlChar** attributes) {
        switch (role) {
            case Role::Pre: ++preDepth_; break;
            case Role::Row: cells_.push_back(0); break;
            case Role::Cell:
                if (!cells_.empty() && cells_.back()++ > 0) writer_.Raw("\t");
                break;
            case Role::List: lists_.push_back(0); break;
            case Role::OrderedList: lists_.push_back(1); break;
            case Role::Item:
                if (!lists_.empty() && lists_.back() > 0)
                    writer_.Raw(std::to_string(lists_.back()++) + ". ");
                else
                    writer_.Raw("* ");
                break;
            case Role::Rule: writer_.Raw("----------"); break;
            case Role::Link: links_.push_back({std::string(AttributeOf(attributes, "href")), linkText_.size()}); break;
            default: break;
        }
    }

    void Close(Role role) {
        switch (role) {
            case Role::Pre: --preDepth_; break;
            case Role::Row:
                if (!cells_.empty()) cells_.pop_back();
                break;
            case Role::List:
            case Role::OrderedList:
                if (!lists_.empty()) lists_.pop_back();
                break;
            case Role::Link: CloseLink(); break;
            default: break;
        }
    }

    // A link shows where it leads, unless it points into the message itself
    // or its text (everything inside it) already shows it.
    void CloseLink() {
        if (links_.empty()) return;
        const OpenLink link = std::move(links_.back());
        links_.pop_back();
        const std::string_view href = link.href;
        const bool shown = href.empty() || href.starts_with("#") || href.starts_with("cid:") ||
                           href.starts_with("mailto:") ||
                           std::string_view(linkText_).substr(link.textStart).find(href) != std::string_view::npos;
        if (links_.empty()) linkText_.clear();
        if (!shown) writer_.Text(" <" + link.href + ">");
    }

    TextWriter writer_;
    std::vector<OpenElement> open_;  // every open element, innermost last
    int skipDepth_ = 0;       // open elements inside (and including) a skipped one
    int preDepth_ = 0;
    std::vector<int> cells_;
    std::vector<int> lists_;
    std::vector<OpenLink> links_;
    std::string linkText_;  // the text inside the open links, from the outermost one on
};

Converter& ConverterOf(void* context) { return *static_cast<Converter*>(context); }

void OnStartElement(void* context, const xmlChar* name, const xmlChar** attributes) {
    ConverterOf(context).Start(View(name), attributes);
}

void OnEndElement(void* context, const xmlChar*) { ConverterOf(context).End(); }

void OnCharacters(void* context, const xmlChar* text, int length) {
    ConverterOf(context).Characters(
        std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
}

struct ParserDeleter {
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

// The steps of htmlReadMemory (same context, options and forced UTF-8, so
// the same recovery), with our handlers in place of the tree builder's.
void Parse(std::string_view html, Converter& converter) {
    std::unique_ptr<xmlParserCtxt, ParserDeleter> context(
        xmlCreateMemoryParserCtxt(html.data(), static_cast<int>(html.size())));
    if (!context || !context->sax) throw std::runtime_error("The HTML parser could not start.");
    xmlSAXHandler handler;
    std::memset(&handler, 0, sizeof handler);
    handler.startElement = OnStartElement;
    handler.endElement = OnEndElement;
    handler.characters = OnCharacters;
    handler.cdataBlock = OnCharacters;
    handler.initialized = 1;
    std::memcpy(context->sax, &handler, sizeof(xmlSAXHandlerV1));
    context->userData = &converter;
    htmlCtxtUseOptions(context.get(), HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                          HTML_PARSE_NONET | XML_PARSE_HUGE);
    context->html = 1;
    if (xmlCharEncodingHandlerPtr utf8 = xmlFindCharEncodingHandler("UTF-8")) {
        xmlSwitchToEncoding(context.get(), utf8);
        if (context->input->encoding) xmlFree(const_cast<xmlChar*>(context->input->encoding));
        context->input->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>("UTF-8"));
    }
    htmlParseDocument(context.get());
    if (context->myDoc) xmlFreeDoc(context->myDoc);
    context->myDoc = nullptr;
}

}  // namespace

std::string HtmlToText(std::string_view html) {
    static std::once_flag started;
    std::call_once(started, xmlInitParser);
    if (html.empty()) return {};
    if (html.size() > static_cast<std::size_t>(INT_MAX)) throw std::runtime_error("The HTML body is too large.");
    Converter converter(html.size());
    Parse(html, converter);
    return converter.Finish();
}

}  // namespace pellora
