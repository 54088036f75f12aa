// Reads HTML as mail bodies carry it, one pass and no tree: start tags, end
// tags and text come out as the elements of the document would nest, with the
// end tags HTML lets an author leave out (a "<p>" closes the paragraph
// before it, "<td>" the cell, the end of the body every open element) and
// the html, head, body and p elements the text implies. Broken markup is read
// as libxml2's HTML parser, which this replaced, read it (tests/mail/html-text
// records that), except where it lost text. The input may come in pieces cut
// anywhere; the events do not depend on where.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

// The attributes the plain text shows: an image's alt, a link's href.
struct TagAttributes {
    std::string Alt;
    std::string Href;
};

class MarkupEvents {
public:
    virtual ~MarkupEvents() = default;
    virtual void StartElement(std::string_view name, const TagAttributes& attributes) = 0;
    virtual void EndElement() = 0;  // of the innermost open element
    virtual void Characters(std::string_view text) = 0;
};

class HtmlMarkupReader {
public:
    // Elements open at once; a start tag past it is left out (its text is kept).
    static constexpr std::size_t kMaxOpenElements = 1000;
    // A tag (or declaration, reference) is read within this many bytes: a
    // longer one counts as ended there, and the rest of a tag up to the next
    // ">" is dropped.
    static constexpr std::size_t kMaxTagBytes = 1 << 20;

    explicit HtmlMarkupReader(MarkupEvents& events) : events_(events) {}

    // UTF-8 bytes (an invalid byte reads as U+FFFD, NUL as a space).
    void Feed(std::string_view bytes);
    // The end of the input: what is open is closed.
    void Finish();

private:
    enum class Mode : unsigned char { Content, Comment, SkipToTagEnd };
    enum class TagEnd : unsigned char { Gt, SlashGt, EndOfInput };

    void Decode(std::string_view bytes);
    void Parse(bool atEnd);
    bool Step(bool atEnd);
    bool SkipUntil(std::string_view end, bool atEnd);
    std::size_t Markup(std::string_view rest, bool atEnd);
    std::size_t StartTag(std::string_view rest, bool atEnd);
    std::size_t EndTag(std::string_view rest, bool atEnd);
    std::size_t Bang(std::string_view rest, bool atEnd);
    std::size_t Instruction(std::string_view rest, bool atEnd);
    std::size_t Reference(std::string_view rest, bool atEnd);
    std::size_t Text(std::string_view rest, bool atEnd);
    std::size_t ScriptText(std::string_view rest, bool atEnd);

    // What the parser keeps of the open elements.
    std::string_view Current() const;
    void Push(std::string_view name, const TagAttributes& attributes);
    void Pop(bool withEvent);
    void AutoClose(std::string_view starting);
    void ImplyParents(std::string_view starting);
    void ImplyParagraph();
    void OpenElement(std::string_view name, const TagAttributes& attributes, TagEnd end);
    void CloseElement(std::string_view name);
    void CloseAll();

    MarkupEvents& events_;
    std::string pending_;   // decoded input not read yet
    std::size_t read_ = 0;  // of pending_
    std::string undecoded_; // the start of a UTF-8 sequence cut by the piece's end
    std::size_t retryAt_ = 0;  // pending bytes to wait for before an unfinished construct is tried again
    Mode mode_ = Mode::Content;
    bool started_ = false;
    bool pastProlog_ = false;    // anything but blanks read
    bool prologDoctype_ = false; // the declaration before the content read
    bool afterDoctype_ = false;  // a declaration past the start just read
    bool inScript_ = false;  // in a script's or style's text, its end tag not reached
    std::vector<std::string> open_;
    int level_ = 1;          // 3 once a head was opened, 10 once a body was
    int misplaced_ = 0;      // html, head and body start tags left out, whose end tags go too
};

}  // namespace pellora
