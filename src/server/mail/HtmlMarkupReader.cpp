#include "server/mail/HtmlMarkupReader.h"

#include "server/mail/HtmlEntities.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace pellora {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// {open element, start tag}: the start tag ends the open element first (the
// end tags HTML 4 lets an author leave out, as the common parser reads them).
constexpr std::array<Pair, 242> kClosedBy = {{
    {"a", "a"}, {"a", "fieldset"}, {"a", "table"}, {"a", "td"}, {"a", "th"}, {"address", "dd"},
    {"address", "dl"}, {"address", "dt"}, {"address", "form"}, {"address", "li"}, {"address", "ul"},
    {"b", "center"}, {"b", "p"}, {"b", "td"}, {"b", "th"}, {"big", "p"}, {"caption", "col"},
    {"caption", "colgroup"}, {"caption", "tbody"}, {"caption", "tfoot"}, {"caption", "thead"},
    {"caption", "tr"}, {"colgroup", "colgroup"}, {"colgroup", "tbody"}, {"colgroup", "tfoot"},
    {"colgroup", "thead"}, {"colgroup", "tr"}, {"dd", "dt"}, {"dir", "dd"}, {"dir", "dl"}, {"dir", "dt"},
    {"dir", "form"}, {"dir", "ul"}, {"dl", "form"}, {"dl", "li"}, {"dt", "dd"}, {"dt", "dl"},
    {"font", "center"}, {"font", "td"}, {"font", "th"}, {"form", "form"}, {"h1", "fieldset"}, {"h1", "form"},
    {"h1", "li"}, {"h1", "p"}, {"h1", "table"}, {"h2", "fieldset"}, {"h2", "form"}, {"h2", "li"}, {"h2", "p"},
    {"h2", "table"}, {"h3", "fieldset"}, {"h3", "form"}, {"h3", "li"}, {"h3", "p"}, {"h3", "table"},
    {"h4", "fieldset"}, {"h4", "form"}, {"h4", "li"}, {"h4", "p"}, {"h4", "table"}, {"h5", "fieldset"},
    {"h5", "form"}, {"h5", "li"}, {"h5", "p"}, {"h5", "table"}, {"h6", "fieldset"}, {"h6", "form"},
    {"h6", "li"}, {"h6", "p"}, {"h6", "table"}, {"head", "a"}, {"head", "abbr"}, {"head", "acronym"},
    {"head", "address"}, {"head", "b"}, {"head", "bdo"}, {"head", "big"}, {"head", "blockquote"},
    {"head", "body"}, {"head", "br"}, {"head", "center"}, {"head", "cite"}, {"head", "code"}, {"head", "dd"},
    {"head", "dfn"}, {"head", "dir"}, {"head", "div"}, {"head", "dl"}, {"head", "dt"}, {"head", "em"},
    {"head", "fieldset"}, {"head", "font"}, {"head", "form"}, {"head", "frameset"}, {"head", "h1"},
    {"head", "h2"}, {"head", "h3"}, {"head", "h4"}, {"head", "h5"}, {"head", "h6"}, {"head", "hr"},
    {"head", "i"}, {"head", "iframe"}, {"head", "img"}, {"head", "kbd"}, {"head", "li"}, {"head", "listing"},
    {"head", "map"}, {"head", "menu"}, {"head", "ol"}, {"head", "p"}, {"head", "pre"}, {"head", "q"},
    {"head", "s"}, {"head", "samp"}, {"head", "small"}, {"head", "span"}, {"head", "strike"},
    {"head", "strong"}, {"head", "sub"}, {"head", "sup"}, {"head", "table"}, {"head", "tt"}, {"head", "u"},
    {"head", "ul"}, {"head", "var"}, {"head", "xmp"}, {"i", "center"}, {"i", "p"}, {"i", "td"}, {"i", "th"},
    {"legend", "fieldset"}, {"li", "li"}, {"listing", "dd"}, {"listing", "dl"}, {"listing", "dt"},
    {"listing", "fieldset"}, {"listing", "form"}, {"listing", "li"}, {"listing", "table"}, {"listing", "ul"},
    {"menu", "dd"}, {"menu", "dl"}, {"menu", "dt"}, {"menu", "form"}, {"menu", "ul"}, {"ol", "form"},
    {"ol", "ul"}, {"option", "optgroup"}, {"option", "option"}, {"p", "address"}, {"p", "blockquote"},
    {"p", "body"}, {"p", "caption"}, {"p", "center"}, {"p", "col"}, {"p", "colgroup"}, {"p", "dd"},
    {"p", "dir"}, {"p", "div"}, {"p", "dl"}, {"p", "dt"}, {"p", "fieldset"}, {"p", "form"}, {"p", "frameset"},
    {"p", "h1"}, {"p", "h2"}, {"p", "h3"}, {"p", "h4"}, {"p", "h5"}, {"p", "h6"}, {"p", "head"}, {"p", "hr"},
    {"p", "li"}, {"p", "listing"}, {"p", "menu"}, {"p", "ol"}, {"p", "p"}, {"p", "pre"}, {"p", "table"},
    {"p", "tbody"}, {"p", "td"}, {"p", "tfoot"}, {"p", "th"}, {"p", "title"}, {"p", "tr"}, {"p", "ul"},
    {"p", "xmp"}, {"pre", "dd"}, {"pre", "dl"}, {"pre", "dt"}, {"pre", "fieldset"}, {"pre", "form"},
    {"pre", "li"}, {"pre", "table"}, {"pre", "ul"}, {"s", "p"}, {"script", "noscript"}, {"small", "p"}, {"span", "td"},
    {"span", "th"}, {"strike", "p"}, {"style", "body"}, {"style", "frameset"}, {"tbody", "tbody"}, {"tbody", "tfoot"}, {"td", "tbody"}, {"td", "td"},
    {"td", "tfoot"}, {"td", "th"}, {"td", "tr"}, {"tfoot", "tbody"}, {"th", "tbody"}, {"th", "td"},
    {"th", "tfoot"}, {"th", "th"}, {"th", "tr"}, {"thead", "tbody"}, {"thead", "tfoot"}, {"title", "body"},
    {"title", "frameset"}, {"tr", "tbody"}, {"tr", "tfoot"}, {"tr", "tr"}, {"tt", "p"}, {"u", "p"},
    {"u", "td"}, {"u", "th"}, {"ul", "address"}, {"ul", "form"}, {"ul", "menu"}, {"ul", "ol"}, {"ul", "pre"},
    {"xmp", "dd"}, {"xmp", "dl"}, {"xmp", "dt"}, {"xmp", "fieldset"}, {"xmp", "form"}, {"xmp", "li"},
    {"xmp", "table"}, {"xmp", "ul"},
}};
static_assert(std::is_sorted(kClosedBy.begin(), kClosedBy.end()));

constexpr std::array<std::string_view, 13> kVoidElements = {
    "area", "base", "basefont", "br", "col", "frame", "hr", "img", "input", "isindex", "link", "meta", "param"};

// Start tags that open a head when nothing but html is open.
constexpr std::array<std::string_view, 6> kHeadContent = {"base", "link", "meta", "script", "style", "title"};

constexpr std::size_t kMaxNameBytes = 100;  // longer names are cut; the rest reads as attributes

bool ClosesOnStart(std::string_view open, std::string_view starting) {
    return std::binary_search(kClosedBy.begin(), kClosedBy.end(), Pair{open, starting});
}

template <std::size_t N>
bool IsOneOf(std::string_view name, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool IsVoid(std::string_view name) { return IsOneOf(name, kVoidElements); }

// A misplaced end tag closes the elements inside its own only when none of
// them ranks above it.
int EndPriority(std::string_view name) {
    if (name == "div") return 150;
    if (name == "td" || name == "th") return 160;
    if (name == "tr") return 170;
    if (name == "thead" || name == "tbody" || name == "tfoot") return 180;
    if (name == "table") return 190;
    if (name == "head" || name == "body") return 200;
    if (name == "html") return 220;
    return 100;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameStart(char c) { return IsAsciiLetter(c) || c == '_' || c == ':' || c == '.'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c) || c == '-'; }
bool IsXmlNameStart(char c) { return IsAsciiLetter(c) || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80; }
bool IsXmlNameChar(char c) { return IsXmlNameStart(c) || IsDigit(c) || c == '.' || c == '-'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool IsRawText(std::string_view name) { return name == "script" || name == "style"; }

// The characters a document may hold; references to others are dropped.
bool IsDocumentCharacter(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Reads ahead in the pending text; notes when it looked past what has come,
// so that a construct cut by the piece's end is read again with more.
struct Cursor {
    std::string_view text;
    std::size_t at = 0;
    bool pastEnd = false;

    char Peek(std::size_t ahead = 0) {
        if (at + ahead >= text.size()) {
            pastEnd = true;
            return '\0';
        }
        return text[at + ahead];
    }
    void SkipBlanks() {
        while (IsBlank(Peek())) ++at;
    }
    // A tag or attribute name, lower case.
    std::string Name() {
        std::string name;
        if (!IsNameStart(Peek())) return name;
        while (name.size() < kMaxNameBytes && IsNameChar(Peek())) name += Lower(text[at++]);
        return name;
    }
};

// The length of a UTF-8 sequence starting with `lead` whose second byte may be
// `second`; 0 when no valid sequence starts so.
std::size_t SequenceLength(unsigned char lead, unsigned char second) {
    auto in = [&](unsigned char low, unsigned char high) { return second >= low && second <= high; };
    if (lead >= 0xC2 && lead <= 0xDF) return in(0x80, 0xBF) ? 2 : 0;
    if (lead == 0xE0) return in(0xA0, 0xBF) ? 3 : 0;
    if (lead == 0xED) return in(0x80, 0x9F) ? 3 : 0;
    if (lead >= 0xE1 && lead <= 0xEF) return in(0x80, 0xBF) ? 3 : 0;
    if (lead == 0xF0) return in(0x90, 0xBF) ? 4 : 0;
    if (lead >= 0xF1 && lead <= 0xF3) return in(0x80, 0xBF) ? 4 : 0;
    if (lead == 0xF4) return in(0x80, 0x8F) ? 4 : 0;
    return 0;
}

struct NumericReference {
    std::size_t length = 0;  // 0: "&#" without a digit, which stays text
    char32_t value = 0;      // 0: no character a document may hold
};

// At "&#": decimal or (after x) hexadecimal digits, ended by ";" or by the
// first other character.
NumericReference ReadNumericReference(Cursor& cursor) {
    const std::size_t start = cursor.at;
    const bool hex = cursor.Peek(2) == 'x' || cursor.Peek(2) == 'X';
    cursor.at += hex ? 3 : 2;
    char32_t value = 0;
    std::size_t digits = 0;
    for (;; ++cursor.at, ++digits) {
        const char c = cursor.Peek();
        int digit = -1;
        if (IsDigit(c)) digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) break;
        if (value < 0x110000) value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
    }
    if (digits == 0) {
        cursor.at = start;
        return {};
    }
    if (cursor.Peek() == ';') ++cursor.at;
    return {cursor.at - start, IsDocumentCharacter(value) ? value : 0};
}

// At "&" not followed by "#": a known name ended by ";"; 0 otherwise, and
// the "&" stays text.
char32_t ReadNamedReference(Cursor& cursor) {
    std::size_t end = cursor.at + 1;
    if (!IsXmlNameStart(cursor.Peek(1))) return 0;
    while (IsXmlNameChar(cursor.Peek(end - cursor.at))) ++end;
    if (cursor.Peek(end - cursor.at) != ';') return 0;
    const char32_t value = NamedCharacterReference(cursor.text.substr(cursor.at + 1, end - cursor.at - 1));
    if (value != 0) cursor.at = end + 1;
    return value;
}

// An attribute's value up to `quote` (none: up to a blank or ">"), its
// references decoded.
std::string AttributeText(Cursor& cursor, char quote) {
    std::string value;
    for (;;) {
        const char c = cursor.Peek();
        if (c == '\0' || c == quote || (quote == '\0' && (c == '>' || IsBlank(c)))) return value;
        if (c != '&') {
            value += c;
            ++cursor.at;
        } else if (cursor.Peek(1) == '#') {
            const NumericReference reference = ReadNumericReference(cursor);
            if (reference.length == 0) {
                value += '&';
                ++cursor.at;
            } else if (reference.value != 0) {
                AppendUtf8(value, reference.value);
            }
        } else if (const char32_t named = ReadNamedReference(cursor); named != 0) {
            AppendUtf8(value, named);
        } else {
            value += '&';
            ++cursor.at;
        }
    }
}

std::string AttributeValue(Cursor& cursor) {
    const char quote = cursor.Peek();
    if (quote != '"' && quote != '\'') return AttributeText(cursor, '\0');
    ++cursor.at;
    std::string value = AttributeText(cursor, quote);
    if (cursor.Peek() == quote) ++cursor.at;
    return value;
}

bool AllBlank(std::string_view text) { return std::all_of(text.begin(), text.end(), IsBlank); }

bool SameLetters(std::string_view text, std::string_view lowerName) {
    return std::equal(text.begin(), text.end(), lowerName.begin(), [](char a, char b) { return Lower(a) == b; });
}

// Where the printable ASCII from `at` on ends, eight bytes at a time.
std::size_t PlainAsciiEnd(std::string_view bytes, std::size_t at) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080;
    constexpr std::uint64_t kSpaces = 0x2020202020202020;
    while (at + 8 <= bytes.size()) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + at, sizeof word);
        // A byte of 0x80 or more, or below 0x20, stops the run.
        if (((word | ((word - kSpaces) & ~word)) & kHighBits) != 0) break;
        at += 8;
    }
    while (at < bytes.size() && static_cast<unsigned char>(bytes[at] - 0x20) < 0x60) ++at;
    return at;
}

}  // namespace

void HtmlMarkupReader::Feed(std::string_view bytes) {
    Decode(bytes);
    Parse(false);
}

void HtmlMarkupReader::Finish() {
    for (std::size_t i = 0; i < undecoded_.size(); ++i) pending_ += kReplacement;
    undecoded_.clear();
    Parse(true);
    CloseAll();
}

// Invalid bytes become U+FFFD and NUL a space, so the text out is UTF-8 and
// nothing after a NUL is lost; other control characters go.
void HtmlMarkupReader::Decode(std::string_view bytes) {
    std::string joined;
    if (!undecoded_.empty()) {
        joined = std::move(undecoded_) + std::string(bytes);
        undecoded_.clear();
        bytes = joined;
    }
    pending_.reserve(pending_.size() + bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const std::size_t plain = PlainAsciiEnd(bytes, i);
        if (plain > i) {
            pending_.append(bytes.substr(i, plain - i));
            i = plain;
            continue;
        }
        if (c < 0x80) {
            if (c == 0) pending_ += ' ';
            else if (c == '\t' || c == '\n' || c == '\r') pending_ += static_cast<char>(c);
            ++i;
            continue;
        }
        if (i + 1 >= bytes.size()) {
            // The last byte of this piece: a lead byte waits for the next piece,
            // any other byte no sequence can start is replaced now.
            if (c >= 0xC2 && c <= 0xF4) {
                undecoded_ = std::string(bytes.substr(i));
                return;
            }
            pending_ += kReplacement;
            ++i;
            continue;
        }
        const std::size_t length = SequenceLength(c, static_cast<unsigned char>(bytes[i + 1]));
        std::size_t valid = length == 0 ? 0 : 2;
        while (valid != 0 && valid < length && i + valid < bytes.size() &&
               (static_cast<unsigned char>(bytes[i + valid]) & 0xC0) == 0x80)
            ++valid;
        if (length != 0 && valid < length && i + valid == bytes.size()) {
            undecoded_ = std::string(bytes.substr(i));
            return;
        }
        if (length == 0 || valid < length) {
            pending_ += kReplacement;
            ++i;
            continue;
        }
        const std::string_view sequence = bytes.substr(i, length);
        if (sequence != "\xEF\xBF\xBE" && sequence != "\xEF\xBF\xBF") pending_.append(sequence);
        i += length;
    }
}

void HtmlMarkupReader::Parse(bool atEnd) {
    if (!atEnd && pending_.size() - read_ < retryAt_) return;
    retryAt_ = 0;
    while (Step(atEnd)) {
    }
    if (read_ == pending_.size()) {
        pending_.clear();
        read_ = 0;
    } else if (read_ > (1u << 16) && read_ > pending_.size() / 2) {
        pending_.erase(0, read_);
        read_ = 0;
    }
}

// One construct; false when the pending text ends before the next one does.
bool HtmlMarkupReader::Step(bool atEnd) {
    if (mode_ == Mode::Comment) return SkipUntil("-->", atEnd);
    if (mode_ == Mode::SkipToTagEnd) return SkipUntil(">", atEnd);
    const std::string_view rest = std::string_view(pending_).substr(read_);
    if (rest.empty()) return false;
    if (!started_) {
        constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
        if (rest.size() < kByteOrderMark.size() && !atEnd && kByteOrderMark.starts_with(rest)) return false;
        started_ = true;
        if (rest.starts_with(kByteOrderMark)) {
            read_ += kByteOrderMark.size();
            return true;
        }
    }
    if (afterDoctype_) {
        // A declaration past the start is read with the next construct, in
        // which "</" and "<!" are text.
        if (rest[0] == '<' && rest.size() < 4 && !atEnd) return false;
        afterDoctype_ = false;
        if (rest.starts_with("</") || (rest.starts_with("<!") && !rest.starts_with("<!--"))) {
            events_.Characters("<");
            read_ += 1;
            return true;
        }
    }
    std::size_t used = 0;
    if (inScript_ && IsRawText(Current())) {
        used = ScriptText(rest, atEnd);
        if (!inScript_) {
            read_ += used;
            return true;
        }
    } else if (rest.starts_with("</")) {
        used = EndTag(rest, atEnd);
    } else if (IsRawText(Current())) {
        // A start tag right after a script's or style's own may still end it.
        if (rest == "<" && !atEnd) return false;
        if (rest[0] == '<' && rest.size() > 1 && IsAsciiLetter(rest[1])) {
            Cursor cursor{rest, 1};
            const std::string name = cursor.Name();
            if (cursor.pastEnd && !atEnd) {
                retryAt_ = 2 * rest.size();
                return false;
            }
            if (ClosesOnStart(Current(), name)) {
                AutoClose(name);
                return true;
            }
        }
        inScript_ = true;
        return true;
    } else if (rest[0] == '<') {
        used = Markup(rest, atEnd);
    } else if (rest[0] == '&') {
        used = Reference(rest, atEnd);
    } else {
        used = Text(rest, atEnd);
    }
    if (used == 0) {
        // Past kMaxTagBytes a construct is read as far as it got.
        retryAt_ = std::min(2 * rest.size(), kMaxTagBytes + 1);
        return false;
    }
    // Blanks, comments, instructions and one declaration may come before
    // the content.
    if (!rest.starts_with("<!") && !rest.starts_with("<?") &&
        (rest[0] == '<' || rest[0] == '&' || !AllBlank(rest.substr(0, used))))
        pastProlog_ = true;
    read_ += used;
    return true;
}

bool HtmlMarkupReader::SkipUntil(std::string_view end, bool atEnd) {
    const std::string_view rest = std::string_view(pending_).substr(read_);
    const std::size_t found = rest.find(end);
    if (found != std::string_view::npos) {
        read_ += found + end.size();
        mode_ = Mode::Content;
        return true;
    }
    // Only the bytes that may start the end are kept.
    const std::size_t kept = atEnd ? 0 : std::min(rest.size(), end.size() - 1);
    read_ += rest.size() - kept;
    return false;
}

std::size_t HtmlMarkupReader::Markup(std::string_view rest, bool atEnd) {
    if (rest.size() < 2 && !atEnd) return 0;
    const char next = rest.size() < 2 ? '\0' : rest[1];
    if (next == '!') return Bang(rest, atEnd);
    if (next == '?') return Instruction(rest, atEnd);
    if (IsAsciiLetter(next)) return StartTag(rest, atEnd);
    events_.Characters("<");
    return 1;
}

std::size_t HtmlMarkupReader::StartTag(std::string_view rest, bool atEnd) {
    const bool cut = rest.size() > kMaxTagBytes;
    Cursor cursor{rest.substr(0, kMaxTagBytes), 1};
    const std::string name = cursor.Name();
    TagAttributes attributes;
    bool haveAlt = false;
    bool haveHref = false;
    cursor.SkipBlanks();
    for (;;) {
        const char c = cursor.Peek();
        if (c == '\0' || c == '>' || (c == '/' && cursor.Peek(1) == '>')) break;
        const std::string attribute = cursor.Name();
        if (attribute.empty()) {
            // A bogus attribute goes up to the next blank or the tag's end.
            for (char b = cursor.Peek(); b != '\0' && !IsBlank(b) && b != '>' && !(b == '/' && cursor.Peek(1) == '>');
                 b = cursor.Peek())
                ++cursor.at;
        } else {
            cursor.SkipBlanks();
            std::string value;
            if (cursor.Peek() == '=') {
                ++cursor.at;
                cursor.SkipBlanks();
                value = AttributeValue(cursor);
            }
            // The first of a repeated attribute counts.
            if (attribute == "alt" && !std::exchange(haveAlt, true)) attributes.Alt = std::move(value);
            if (attribute == "href" && !std::exchange(haveHref, true)) attributes.Href = std::move(value);
        }
        cursor.SkipBlanks();
    }
    if (cursor.pastEnd && !atEnd && !cut) return 0;
    TagEnd end = TagEnd::EndOfInput;
    if (cursor.Peek() == '>') {
        end = TagEnd::Gt;
        cursor.at += 1;
    } else if (cursor.Peek() == '/') {
        end = TagEnd::SlashGt;
        cursor.at += 2;
    } else if (cut) {
        // Too long: the tag counts as ended here, and the rest of it goes.
        end = TagEnd::Gt;
        mode_ = Mode::SkipToTagEnd;
    } else {
        cursor.at = rest.size();
    }
    OpenElement(name, attributes, end);
    return cursor.at;
}

std::size_t HtmlMarkupReader::EndTag(std::string_view rest, bool atEnd) {
    const bool cut = rest.size() > kMaxTagBytes;
    Cursor cursor{rest.substr(0, kMaxTagBytes), 2};
    if (!IsNameStart(cursor.Peek())) {
        if (cursor.pastEnd && !atEnd) return 0;
        // Not an end tag: "</" stays text, as "<" does.
        events_.Characters("</");
        return 2;
    }
    const std::string name = cursor.Name();
    cursor.SkipBlanks();
    while (cursor.Peek() != '>' && cursor.Peek() != '\0') ++cursor.at;
    if (cursor.pastEnd && !atEnd && !cut) return 0;
    if (cursor.Peek() == '>') ++cursor.at;
    else if (cut) mode_ = Mode::SkipToTagEnd;
    CloseElement(name);
    return cursor.at;
}

// "<!": a document type declaration, a comment, or text.
std::size_t HtmlMarkupReader::Bang(std::string_view rest, bool atEnd) {
    constexpr std::string_view kDoctype = "<!DOCTYPE";
    if (rest.size() < kDoctype.size() && !atEnd) return 0;
    if (rest.size() >= kDoctype.size() &&
        std::equal(kDoctype.begin(), kDoctype.end(), rest.begin(),
                   [](char d, char c) { return d == (c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c); })) {
        // Up to the ">" outside the identifiers' quotes.
        std::size_t end = atEnd || rest.size() > kMaxTagBytes ? rest.size() : 0;
        for (std::size_t i = kDoctype.size(); i < rest.size(); ++i) {
            if (rest[i] == '>') {
                end = i + 1;
                break;
            }
            if (rest[i] == '"' || rest[i] == '\'') {
                const std::size_t close = rest.find(rest[i], i + 1);
                if (close == std::string_view::npos) break;
                i = close;
            }
        }
        if (end == 0) return 0;
        if (end == rest.size() && rest.size() > kMaxTagBytes) mode_ = Mode::SkipToTagEnd;
        if (pastProlog_ || std::exchange(prologDoctype_, true)) afterDoctype_ = true;
        return end;
    }
    if (rest.starts_with("<!--")) {
        mode_ = Mode::Comment;
        return 4;
    }
    pastProlog_ = true;
    events_.Characters("<");
    return 1;
}

// "<?name ... >" goes; "<?" without a name is dropped alone.
std::size_t HtmlMarkupReader::Instruction(std::string_view rest, bool atEnd) {
    std::size_t end = 2;
    if (end < rest.size() && IsXmlNameStart(rest[end]))
        while (end < rest.size() && end < kMaxTagBytes && IsXmlNameChar(rest[end])) ++end;
    if (end == kMaxTagBytes) {
        mode_ = Mode::SkipToTagEnd;
        return end;
    }
    if (end == rest.size() && !atEnd) return 0;
    if (end == 2 || end == rest.size()) return 2;
    mode_ = Mode::SkipToTagEnd;
    return end;
}

std::size_t HtmlMarkupReader::Reference(std::string_view rest, bool atEnd) {
    atEnd = atEnd || rest.size() > kMaxTagBytes;
    Cursor cursor{rest.substr(0, kMaxTagBytes), 0};
    std::string text;
    if (cursor.Peek(1) == '#') {
        const NumericReference reference = ReadNumericReference(cursor);
        if (cursor.pastEnd && !atEnd) return 0;
        if (reference.length != 0 && reference.value == 0) return reference.length;
        if (reference.length == 0) {
            text = "&";
            cursor.at = 1;
        } else {
            AppendUtf8(text, reference.value);
        }
    } else {
        const char32_t named = ReadNamedReference(cursor);
        if (cursor.pastEnd && !atEnd) return 0;
        if (named != 0) {
            AppendUtf8(text, named);
        } else {
            text = "&";
            cursor.at = 1;
        }
    }
    ImplyParagraph();
    events_.Characters(text);
    return cursor.at;
}

// Text up to the next "<" or "&". Blanks alone between the tags of html or
// head imply no paragraph; anything else there does.
std::size_t HtmlMarkupReader::Text(std::string_view rest, bool atEnd) {
    // Two memchr scans over the run beat one scan for either byte.
    const std::size_t lt = rest.find('<');
    const std::size_t amp = rest.substr(0, lt).find('&');
    const std::size_t end = amp != std::string_view::npos ? amp : lt;
    const std::string_view run = rest.substr(0, end);
    const bool blank = AllBlank(run);
    const std::string_view current = Current();
    const bool paragraphMatters = current.empty() || current == "html" || current == "head";
    if (end == std::string_view::npos && !atEnd) {
        if (blank && paragraphMatters && rest.size() <= kMaxTagBytes) return 0;
    } else if (end != std::string_view::npos && rest[end] == '&') {
        ImplyParagraph();
    }
    if (!blank) ImplyParagraph();
    events_.Characters(run);
    return run.size();
}

// A script's or style's text, up to the end tag of its own name.
std::size_t HtmlMarkupReader::ScriptText(std::string_view rest, bool atEnd) {
    const std::string closing = "/" + std::string(Current());
    for (std::size_t at = rest.find('<'); at != std::string_view::npos; at = rest.find('<', at + 1)) {
        const std::string_view after = rest.substr(at + 1, closing.size());
        const bool cut = after.size() < closing.size();
        if (cut && atEnd) break;
        if (!SameLetters(after, std::string_view(closing).substr(0, after.size()))) continue;
        if (at > 0) events_.Characters(rest.substr(0, at));
        if (!cut) inScript_ = false;
        return at;
    }
    events_.Characters(rest);
    if (atEnd) inScript_ = false;
    return rest.size();
}

std::string_view HtmlMarkupReader::Current() const { return open_.empty() ? std::string_view() : open_.back(); }

void HtmlMarkupReader::Push(std::string_view name, const TagAttributes& attributes) {
    if (name == "head") level_ = std::max(level_, 3);
    if (name == "body") level_ = std::max(level_, 10);
    open_.emplace_back(name);
    events_.StartElement(name, attributes);
}

void HtmlMarkupReader::Pop(bool withEvent) {
    if (withEvent) events_.EndElement();
    open_.pop_back();
}

void HtmlMarkupReader::AutoClose(std::string_view starting) {
    while (!open_.empty() && ClosesOnStart(open_.back(), starting)) Pop(true);
}

// The html, head or body a start tag implies.
void HtmlMarkupReader::ImplyParents(std::string_view starting) {
    if (starting == "html") return;
    if (open_.empty()) Push("html", {});
    if (starting == "body" || starting == "head") return;
    if (open_.size() <= 1 && IsOneOf(starting, kHeadContent)) {
        if (level_ < 3) Push("head", {});
        return;
    }
    if (starting == "noframes" || starting == "frame" || starting == "frameset" || level_ >= 10) return;
    for (const std::string& name : open_)
        if (name == "body" || name == "head") return;
    Push("body", {});
}

// Text needs an element that holds text: outside everything, or right in html
// or head, a paragraph is opened for it.
void HtmlMarkupReader::ImplyParagraph() {
    const std::string_view current = Current();
    if (!current.empty() && current != "html" && current != "head") return;
    AutoClose("p");
    ImplyParents("p");
    Push("p", {});
}

void HtmlMarkupReader::OpenElement(std::string_view name, const TagAttributes& attributes, TagEnd end) {
    inScript_ = false;
    AutoClose(name);
    ImplyParents(name);
    // html anywhere but first, head anywhere but in html, a body in a body:
    // the tag is left out, and so is one of its end tags.
    bool misplaced = (name == "html" && !open_.empty()) || (name == "head" && open_.size() != 1);
    if (name == "body")
        for (const std::string& open : open_)
            if (open == "body") {
                misplaced = true;
                ++misplaced_;
            }
    if (misplaced && name != "body") ++misplaced_;
    bool pushed = false;
    if (!misplaced) {
        if (open_.size() >= kMaxOpenElements && !IsVoid(name)) return;
        Push(name, attributes);
        pushed = true;
    }
    if (open_.empty()) return;
    // "<x/>" ends the innermost element, whichever it is; a tag cut by the end
    // of the input ends it unseen.
    if (end == TagEnd::SlashGt) Pop(true);
    else if (end == TagEnd::EndOfInput) Pop(false);
    else if (pushed && IsVoid(name)) Pop(true);
}

void HtmlMarkupReader::CloseElement(std::string_view name) {
    inScript_ = false;
    if (misplaced_ > 0 && (name == "html" || name == "body" || name == "head")) {
        --misplaced_;
        return;
    }
    const int priority = EndPriority(name);
    auto open = open_.rbegin();
    for (; open != open_.rend() && *open != name; ++open)
        if (EndPriority(*open) > priority) return;
    if (open == open_.rend()) return;
    while (Current() != name) Pop(true);
    Pop(true);
}

void HtmlMarkupReader::CloseAll() {
    while (!open_.empty()) Pop(true);
}

}  // namespace pellora
