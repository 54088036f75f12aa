/*
 * Searches, joins and rewrites a body held as a list of pieces, some of them plain strings and
 * some stretches of spooled text. Counting and replacing both rest on Occurrences, so a size
 * worked out from the count matches what the replacement produces. PutBody finally hands the
 * message either one string or the pieces.
 */
#include "server/request/BodyPieces.h"

#include "common/TextCase.h"
#include "server/mail/Mail.h"

#include <algorithm>
#include <variant>
#include <vector>

namespace pellora {

TextPieces ResultPiece(const Resultset& result) {
    TextPieces piece;
    if (result.Spooled)
        piece.Append(result.Spooled);
    else
        piece.Append(result.Output);
    return piece;
}

void JoinPieces(TextPieces& body, const TextPieces& addition, ResultFormat format) {
    // An empty addition leaves no separator behind, and the first text goes in bare. Joining "b"
    // to "a" gives "a<p>b</p>" in HTML; in the other formats a blank line stands between them.
    if (addition.Empty()) return;
    if (body.Empty()) {
        body.Append(addition);
        return;
    }
    const bool html = format == ResultFormat::Html;
    body.Append(html ? "<p>" : "\r\n\r\n");
    body.Append(addition);
    if (html) body.Append("</p>");
}

namespace {

// The offsets of `placeholder` within `piece`, left to right, never overlapping.
std::vector<std::uint64_t> Occurrences(const TextPieces::Piece& piece, const std::string& placeholder) {
    std::vector<std::uint64_t> found;
    // The search resumes behind the whole match, so "aa" is found once in "aaa". The placeholder
    // must not be empty.
    if (const auto* text = std::get_if<std::string>(&piece)) {
        for (std::size_t at = FindIgnoreCase(*text, placeholder, 0); at != std::string::npos;
             at = FindIgnoreCase(*text, placeholder, at + placeholder.size()))
            found.push_back(at);
        return found;
    }
    // A spooled stretch is read in order; the bytes that may begin an
    // occurrence are kept for the next read.
    const TextSlice& slice = std::get<TextSlice>(piece);
    std::string window;
    std::uint64_t windowStart = 0;
    slice.Text->WriteRange(slice.Offset, slice.Length, [&](std::string_view read) {
        window.append(read);
        std::size_t from = 0;
        for (std::size_t at = FindIgnoreCase(window, placeholder, 0); at != std::string::npos;
             at = FindIgnoreCase(window, placeholder, from)) {
            // Offsets count from the start of the slice, not of the spooled text behind it.
            found.push_back(windowStart + at);
            from = at + placeholder.size();
        }
        const std::size_t tail = placeholder.size() - 1;
        // With an 8-character placeholder, 7 bytes are carried over. After a first read of 100
        // bytes without a match, bytes 93 to 99 stay and windowStart becomes 93. If a match ended
        // at 98, only the last 2 stay, so matched bytes are never used twice.
        const std::size_t keepFrom = std::max(from, window.size() > tail ? window.size() - tail : 0);
        window.erase(0, keepFrom);
        windowStart += keepFrom;
    });
    return found;
}

}  // namespace

std::uint64_t CountPlaceholder(const TextPieces& body, const std::string& placeholder) {
    std::uint64_t count = 0;
    for (const TextPieces::Piece& piece : body.Pieces()) count += Occurrences(piece, placeholder).size();
    return count;
}

void ReplacePlaceholder(TextPieces& body, const std::string& placeholder, const TextPieces& replacement) {
    // Built aside while the old pieces are read. Inserted text is not searched again, so a
    // placeholder inside the replacement survives this call.
    TextPieces rebuilt;
    for (const TextPieces::Piece& piece : body.Pieces()) {
        const std::vector<std::uint64_t> found = Occurrences(piece, placeholder);
        std::uint64_t from = 0;
        if (const auto* text = std::get_if<std::string>(&piece)) {
            for (const std::uint64_t at : found) {
                rebuilt.Append(std::string_view(*text).substr(from, at - from));
                rebuilt.Append(replacement);
                // In "ab{Query1}cd" the match is at 2, so "ab" and the replacement are appended
                // and copying goes on from 10 with "cd".
                from = at + placeholder.size();
            }
            rebuilt.Append(std::string_view(*text).substr(from));
            continue;
        }
        const TextSlice& slice = std::get<TextSlice>(piece);
        for (const std::uint64_t at : found) {
            // For a slice at offset 1000 with length 50 and an 8-character match at 10, the parts
            // kept are 1000 with length 10 and 1018 with length 32.
            rebuilt.Append(TextSlice{slice.Text, slice.Offset + from, at - from});
            rebuilt.Append(replacement);
            from = at + placeholder.size();
        }
        rebuilt.Append(TextSlice{slice.Text, slice.Offset + from, slice.Length - from});
    }
    body = std::move(rebuilt);
}

void PutBody(const TextPieces& body, MailMessage& message) {
    if (body.Spooled()) {
        // Only one of the two fields is left filled, so a message used before cannot carry an old
        // body beside the new one.
        message.Body.clear();
        message.BodyPieces = std::make_shared<const TextPieces>(body);
        return;
    }
    message.Body = body.Whole();
    message.BodyPieces.reset();
}

}  // namespace pellora
