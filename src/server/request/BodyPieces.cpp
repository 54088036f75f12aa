#include "server/request/BodyPieces.h"

#include "common/TextCase.h"
#include "server/mail/Mail.h"

#include <variant>

namespace pellora {

TextPieces ResultPiece(const Resultset& result) {
    TextPieces piece;
    if (result.Spooled)
        piece.Append(result.Spooled);
    else
        piece.Append(SpooledText::Held(result.Output));
    return piece;
}

void JoinPieces(TextPieces& body, const TextPieces& addition, ResultFormat format) {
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

std::uint64_t CountPlaceholder(const TextPieces& body, const std::string& placeholder) {
    std::uint64_t count = 0;
    for (const TextPieces::Piece& piece : body.Pieces())
        if (const auto* text = std::get_if<std::string>(&piece))
            for (std::size_t at = FindIgnoreCase(*text, placeholder); at != std::string::npos;
                 at = FindIgnoreCase(*text, placeholder, at + placeholder.size()))
                ++count;
    return count;
}

void ReplacePlaceholder(TextPieces& body, const std::string& placeholder, const TextPieces& replacement) {
    TextPieces rebuilt;
    for (const TextPieces::Piece& piece : body.Pieces()) {
        const auto* text = std::get_if<std::string>(&piece);
        if (!text) {
            rebuilt.Append(std::get<std::shared_ptr<const SpooledText>>(piece));
            continue;
        }
        std::size_t from = 0;
        for (std::size_t at = FindIgnoreCase(*text, placeholder); at != std::string::npos;
             at = FindIgnoreCase(*text, placeholder, from)) {
            rebuilt.Append(std::string_view(*text).substr(from, at - from));
            rebuilt.Append(replacement);
            from = at + placeholder.size();
        }
        rebuilt.Append(std::string_view(*text).substr(from));
    }
    body = std::move(rebuilt);
}

void PutBody(const TextPieces& body, MailMessage& message) {
    if (body.Spooled()) {
        message.Body.clear();
        message.BodyPieces = std::make_shared<const TextPieces>(body);
        return;
    }
    message.Body = body.Whole();
    message.BodyPieces.reset();
}

}  // namespace pellora
