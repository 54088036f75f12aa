#include "server/mail/HtmlToText.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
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

// The bytes a run of visible text stops at: blanks, and the lead byte of a
// no-break space.
constexpr std::array<bool, 256> kEndsWord = [] {
    std::array<bool, 256> ends{};
    for (const char c : {' ', '\t', '\n', '\r', '\f', '\xC2'}) ends[static_cast<unsigned char>(c)] = true;
    return ends;
}();

// Collects text the way a reader sees it: runs of blanks become one space,
// and line breaks are only ever added, never doubled past one empty line.
// Lines are finished as they end: trailing blanks go, and at most one empty
// line stands between two lines.
class TextWriter {
public:
    explicit TextWriter(TextSink sink) : sink_(std::move(sink)) {}

    // The reader hands over whole characters, so a no-break space never comes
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
                while (end < text.size() && !kEndsWord[static_cast<unsigned char>(text[end])]) ++end;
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

    // Hands the settled lines to the sink once enough have gathered; the line
    // ends after the last text stay, as the end may drop them.
    void FlushSettled() {
        if (lineStart_ < kFlushBytes) return;
        std::size_t settled = lineStart_;
        while (settled > 0 && out_[settled - 1] == '\n') --settled;
        if (settled == 0) return;
        sink_(std::string_view(out_).substr(0, settled));
        out_.erase(0, settled);
        lineStart_ -= settled;
        flushed_ += settled;
    }

    void Finish() {
        TrimLine();
        while (!out_.empty() && out_.back() == '\n') out_.pop_back();
        if (!out_.empty()) sink_(out_);
        out_.clear();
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
        if (empty && (flushed_ + lineStart_ == 0 || lastLineEmpty_)) return;
        out_ += '\n';
        lineStart_ = out_.size();
        lastLineEmpty_ = empty;
    }

    static constexpr std::size_t kFlushBytes = 1 << 16;

    TextSink sink_;
    std::string out_;            // the text not handed to the sink yet
    std::size_t flushed_ = 0;    // bytes handed to the sink
    std::size_t lineStart_ = 0;  // where the current, unfinished line begins in out_
    bool lastLineEmpty_ = false;
    bool wrote_ = false;         // anything written at all, kept lines or not
    int breaks_ = 0;             // line breaks written since the last visible text
    bool pendingSpace_ = false;
};

// Turns the reader's events into text as they come. Events nest as the
// elements of the document, implied end tags included.
class Converter final : public MarkupEvents {
public:
    explicit Converter(TextSink sink) : writer_(std::move(sink)) {}

    void StartElement(std::string_view name, const TagAttributes& attributes) override {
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
            case Role::Image: return writer_.Text(attributes.Alt);
            default: break;
        }
        writer_.EnsureBreaks(rule.breaks);
        Open(rule.role, attributes);
    }

    void EndElement() override {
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
        writer_.FlushSettled();
    }

    void Characters(std::string_view text) override {
        if (open_.empty()) return;  // outside every element: no document keeps it
        for (OpenLink& link : links_) link.See(text);
        if (skipDepth_ > 0) return;
        if (preDepth_ > 0)
            writer_.Preformatted(text);
        else
            writer_.Text(text);
    }

    void Finish() { writer_.Finish(); }

private:
    struct OpenElement {
        Role role;
        int breaks;
    };

    // Whether the text inside the link (all of it, skipped text too) shows
    // its href; only the last bytes that may begin it are kept.
    struct OpenLink {
        std::string href;
        bool shown = false;
        std::string tail;

        void See(std::string_view text) {
            if (shown) return;
            tail += text;
            if (tail.find(href) != std::string::npos) {
                shown = true;
                tail.clear();
            } else if (tail.size() >= href.size()) {
                tail.erase(0, tail.size() - (href.size() - 1));
            }
        }
    };

    void Open(Role role, const TagAttributes& attributes) {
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
            case Role::Link: links_.push_back({attributes.Href, attributes.Href.empty(), {}}); break;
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
    // or its text already shows it.
    void CloseLink() {
        if (links_.empty()) return;
        const OpenLink link = std::move(links_.back());
        links_.pop_back();
        const std::string_view href = link.href;
        const bool shown = link.shown || href.starts_with("#") || href.starts_with("cid:") ||
                           href.starts_with("mailto:");
        if (!shown) writer_.Text(" <" + link.href + ">");
    }

    TextWriter writer_;
    std::vector<OpenElement> open_;  // every open element, innermost last
    int skipDepth_ = 0;              // open elements inside (and including) a skipped one
    int preDepth_ = 0;
    std::vector<int> cells_;
    std::vector<int> lists_;
    std::vector<OpenLink> links_;
};

}  // namespace

class HtmlTextConverter::Writer {
public:
    explicit Writer(TextSink sink) : converter(std::move(sink)) {}
    Converter converter;
};

HtmlTextConverter::HtmlTextConverter(TextSink sink)
    : writer_(std::make_unique<Writer>(std::move(sink))), reader_(writer_->converter) {}

HtmlTextConverter::~HtmlTextConverter() = default;

void HtmlTextConverter::Feed(std::string_view html) { reader_.Feed(html); }

void HtmlTextConverter::Finish() {
    reader_.Finish();
    writer_->converter.Finish();
}

std::string HtmlToText(std::string_view html) {
    std::string text;
    // The text is rarely longer than the markup; room never written is never
    // made resident.
    text.reserve(html.size());
    HtmlTextConverter converter([&text](std::string_view settled) { text += settled; });
    converter.Feed(html);
    converter.Finish();
    return text;
}

}  // namespace pellora
