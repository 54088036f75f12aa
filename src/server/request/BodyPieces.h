// A body as the composition builds it: the caller's text, each placed result
// and the stylesheet's wrapping kept as pieces, so that a spooled result is
// placed, wrapped, measured and mailed without ever becoming one string.
// Placeholders are found in every piece, spooled ones read as they stand.
#pragma once

#include "common/SpooledText.h"
#include "server/results/ResultFormat.h"
#include "server/results/Resultset.h"

#include <cstdint>
#include <string>

namespace pellora {

struct MailMessage;

// A result's rendering: its spooled text, or its text.
TextPieces ResultPiece(const Resultset& result);

// Appends `addition` to `body` as JoinContent joins two texts.
void JoinPieces(TextPieces& body, const TextPieces& addition, ResultFormat format);

// How often `placeholder` (any letter case) stands in the pieces of `body`;
// one never spans two pieces.
std::uint64_t CountPlaceholder(const TextPieces& body, const std::string& placeholder);

// Each occurrence of `placeholder` replaced by `replacement`, left to right.
void ReplacePlaceholder(TextPieces& body, const std::string& placeholder, const TextPieces& replacement);

// The body on a message: its pieces when one is spooled, else the text.
void PutBody(const TextPieces& body, MailMessage& message);

}  // namespace pellora
