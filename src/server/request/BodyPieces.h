// A body as the composition builds it: the caller's text, each placed result
// and the stylesheet's wrapping kept as pieces, so that a spooled result is
// placed, wrapped, measured and mailed without ever becoming one string.
// Placeholders are looked for in the caller's and Pellora's own text only,
// never inside a result.
#pragma once

#include "common/SpooledText.h"
#include "server/results/ResultFormat.h"
#include "server/results/Resultset.h"

#include <cstdint>
#include <string>

namespace pellora {

struct MailMessage;

// A result's rendering as one piece, spooled or held.
TextPieces ResultPiece(const Resultset& result);

// Appends `addition` to `body` as JoinContent joins two texts.
void JoinPieces(TextPieces& body, const TextPieces& addition, ResultFormat format);

// How often `placeholder` (any letter case) stands in the text pieces of `body`.
std::uint64_t CountPlaceholder(const TextPieces& body, const std::string& placeholder);

// Each occurrence of `placeholder` in the text pieces replaced by `replacement`.
void ReplacePlaceholder(TextPieces& body, const std::string& placeholder, const TextPieces& replacement);

// The body on a message: its pieces when one is spooled, else the text.
void PutBody(const TextPieces& body, MailMessage& message);

}  // namespace pellora
