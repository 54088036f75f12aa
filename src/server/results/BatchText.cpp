#include "server/results/BatchText.h"

namespace pellora {
namespace {

bool IsIdentifierByte(char c) {
    // Plain char may be signed, so without the cast the bytes from 0x80 up, which make up
    // non-ASCII letters in UTF-8, would compare as negative.
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '_' || byte == '$' || byte >= 0x80;
}

// Tells a prefix from the tail of a longer word: in LIKE'x' the last E follows a K, so it does not
// open an escape string.
bool StartsIdentifier(std::string_view text, std::size_t at) { return at == 0 || !IsIdentifierByte(text[at - 1]); }

// Past the quote that closes the one at `open`; a doubled quote stays inside.
std::size_t SkipQuoted(std::string_view text, std::size_t open, char close, bool backslashEscapes = false) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (backslashEscapes && text[i] == '\\') {
            ++i;
        } else if (text[i] == close) {
            // A doubled quote is stepped over as a pair. In 'it''s' the quotes at 3 and 4 are
            // passed, and the one at 6 closes, giving 7.
            if (i + 1 < text.size() && text[i + 1] == close) {
                ++i;
                continue;
            }
            return i + 1;
        }
    }
    return text.size();
}

std::size_t SkipLineComment(std::string_view text, std::size_t open) {
    const std::size_t end = text.find('\n', open);
    return end == std::string_view::npos ? text.size() : end + 1;
}

std::size_t SkipBlockComment(std::string_view text, std::size_t open, bool nested) {
    std::size_t depth = 1;
    for (std::size_t i = open + 2; i + 1 < text.size(); ++i) {
        if (text[i] == '*' && text[i + 1] == '/') {
            if (--depth == 0) return i + 2;
            ++i;
        } else if (nested && text[i] == '/' && text[i + 1] == '*') {
            ++depth;
            ++i;
        }
    }
    return text.size();
}

// "$" "tag" "$", the tag empty or a name that does not start with a digit
// ($1 is a parameter, not a quote); its length, or 0 when there is none.
std::size_t DollarTagLength(std::string_view text, std::size_t open) {
    // A "$" inside a name, as in a$b$, opens no quote.
    if (!StartsIdentifier(text, open)) return 0;
    std::size_t i = open + 1;
    if (i < text.size() && text[i] >= '0' && text[i] <= '9') return 0;
    while (i < text.size() && text[i] != '$' && IsIdentifierByte(text[i])) ++i;
    // The length counts both "$" signs: "$$" gives 2 and "$tag$" gives 5.
    return i < text.size() && text[i] == '$' ? i + 1 - open : 0;
}

// Past the end of the literal, quoted name or comment that starts at `at`,
// or `at` itself when none starts there.
std::size_t SkipOpaque(std::string_view text, std::size_t at, const BatchSyntax& syntax) {
    // Callers must pass a position inside the text, since this reads it unchecked.
    const char c = text[at];
    const char next = at + 1 < text.size() ? text[at + 1] : '\0';
    switch (c) {
        case '\'': return SkipQuoted(text, at, '\'');
        case '"': return SkipQuoted(text, at, '"');
        case '[': return syntax.BracketNames ? SkipQuoted(text, at, ']') : at;
        case '-': return next == '-' ? SkipLineComment(text, at) : at;
        case '/': return next == '*' ? SkipBlockComment(text, at, syntax.NestedComments) : at;
        case 'E':
        case 'e':
            if (syntax.EscapeStrings && next == '\'' && StartsIdentifier(text, at))
                return SkipQuoted(text, at + 1, '\'', true);
            return at;
        case '$': {
            const std::size_t tag = syntax.DollarQuotes ? DollarTagLength(text, at) : 0;
            if (tag == 0) return at;
            // The search starts past the opening tag so that it cannot match itself, and only the
            // identical tag closes, so "$a$ $b$ $a$" is one literal.
            const std::size_t close = text.find(text.substr(at, tag), at + tag);
            return close == std::string_view::npos ? text.size() : close + tag;
        }
        default: return at;
    }
}

}  // namespace

std::vector<std::string_view> SplitStatements(std::string_view batch, const BatchSyntax& syntax) {
    std::vector<std::string_view> statements;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < batch.size()) {
        const std::size_t skipped = SkipOpaque(batch, i, syntax);
        // A changed position means something was skipped whole. For "a;';';b" the quoted ";" is
        // passed over, and the pieces are a, ';' and b.
        if (skipped != i) {
            i = skipped;
        } else if (batch[i] == ';') {
            statements.push_back(batch.substr(start, i - start));
            start = ++i;
        } else {
            ++i;
        }
    }
    // Blanks after the last ";" still form a piece, and so does the empty text between two
    // adjacent ones; IsBlankStatement recognises both.
    if (start < batch.size()) statements.push_back(batch.substr(start));
    return statements;
}

std::string_view StatementStart(std::string_view statement, const BatchSyntax& syntax) {
    std::size_t i = 0;
    while (i < statement.size()) {
        const char c = statement[i];
        // Only comments are skipped here; a literal or quoted name is already the start of the
        // statement's content.
        const bool comment = statement.substr(i, 2) == "--" || statement.substr(i, 2) == "/*";
        if (comment) {
            i = SkipOpaque(statement, i, syntax);
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
        } else {
            return statement.substr(i);
        }
    }
    return {};
}

std::optional<std::size_t> FirstBlockComment(std::string_view statement, const BatchSyntax& syntax) {
    std::size_t i = 0;
    while (i < statement.size()) {
        // Tested before SkipOpaque, which would otherwise jump past the very comment being looked
        // for.
        if (statement.substr(i, 2) == "/*") return i;
        const std::size_t skipped = SkipOpaque(statement, i, syntax);
        i = skipped == i ? i + 1 : skipped;
    }
    return std::nullopt;
}

}  // namespace pellora
