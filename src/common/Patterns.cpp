#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/Patterns.h"

#include "common/Error.h"

#include <pcre2.h>

#include <memory>
#include <optional>
#include <vector>

namespace pellora {
namespace {

// Bounds on the engine's work for one match: enough for any sane pattern on
// a page of megabytes, and a failure (not a hang) for a catastrophic one.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;
// The engine applies its match limit to each starting position afresh, so a
// text of many stretches that each stay just below it would multiply the
// work without end. A callout before every item of the pattern counts the
// steps of the whole search against this bound instead.
constexpr std::uint64_t kSearchStepLimit = 50'000'000;

int CountSearchStep(pcre2_callout_block*, void* steps) {
    std::uint64_t& taken = *static_cast<std::uint64_t*>(steps);
    return ++taken > kSearchStepLimit ? PCRE2_ERROR_MATCHLIMIT : 0;
}

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct ContextDeleter {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

std::string EngineMessage(int code) {
    PCRE2_UCHAR buffer[256];
    if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(buffer);
}

[[noreturn]] void FailPattern(int code, const char* helper, const std::string& message) {
    throw PelloraError(code, ServerSource("Utilities", helper),
                       "Error in regex. Note, this feature requires IE 5.5 or later installed on the server. Error: " +
                           message);
}

pcre2_code* Compile(std::string_view pattern, PatternOptions options, int& error, PCRE2_SIZE& offset) {
    // Invalid UTF-8 in the text is matched around, not refused; \w and \d
    // stay ASCII, as in ECMAScript.
    std::uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_AUTO_CALLOUT;
    if (options.MultiLine) flags |= PCRE2_MULTILINE;
    if (options.IgnoreCase) flags |= PCRE2_CASELESS;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error, &offset,
                         nullptr);
}

// The first match of a compiled pattern, with its group offsets.
class FirstMatch {
public:
    FirstMatch(std::string_view pattern, std::string_view text, PatternOptions options, const char* helper)
        : text_(text) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_.reset(Compile(pattern, options, error, offset));
        if (!code_) FailPattern(error, helper, EngineMessage(error) + " at offset " + std::to_string(offset));
        data_.reset(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
        context_.reset(pcre2_match_context_create(nullptr));
        if (!data_ || !context_) FailPattern(PCRE2_ERROR_NOMEMORY, helper, EngineMessage(PCRE2_ERROR_NOMEMORY));
        pcre2_set_match_limit(context_.get(), kMatchLimit);
        pcre2_set_depth_limit(context_.get(), kDepthLimit);
        pcre2_set_callout(context_.get(), CountSearchStep, &steps_);
        const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                                   data_.get(), context_.get());
        if (rc == PCRE2_ERROR_NOMATCH) return;
        if (rc < 0) FailPattern(rc, helper, EngineMessage(rc));
        groups_ = rc;
    }

    bool Matched() const { return groups_ > 0; }

    // Group `index` (0: the whole match); nullopt when it did not take part.
    std::optional<std::string_view> Group(int index) const {
        if (index < 0 || index >= groups_) return std::nullopt;
        const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data_.get());
        const PCRE2_SIZE start = offsets[2 * index];
        const PCRE2_SIZE end = offsets[2 * index + 1];
        if (start == PCRE2_UNSET || end < start) return std::nullopt;
        return text_.substr(start, end - start);
    }

    std::size_t Start() const { return pcre2_get_ovector_pointer(data_.get())[0]; }
    std::size_t End() const { return pcre2_get_ovector_pointer(data_.get())[1]; }

private:
    std::string_view text_;
    std::unique_ptr<pcre2_code, CodeDeleter> code_;
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data_;
    std::unique_ptr<pcre2_match_context, ContextDeleter> context_;
    int groups_ = 0;
    std::uint64_t steps_ = 0;
};

}  // namespace

std::string GetCapture(std::string_view pattern, std::string_view text, int index, PatternOptions options) {
    const FirstMatch match(pattern, text, options, "GetCapture");
    if (!match.Matched() || index < 1) return {};
    return std::string(match.Group(index).value_or(""));
}

std::optional<std::string> PatternError(std::string_view pattern, PatternOptions options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    const std::unique_ptr<pcre2_code, CodeDeleter> code(Compile(pattern, options, error, offset));
    if (code) return std::nullopt;
    return EngineMessage(error) + " at offset " + std::to_string(offset);
}

bool IsMatch(std::string_view pattern, std::string_view text, PatternOptions options) {
    return FirstMatch(pattern, text, options, "IsMatch").Matched();
}

std::optional<PatternMatch> FindPattern(std::string_view pattern, std::string_view text, PatternOptions options) {
    const FirstMatch match(pattern, text, options, "FindPattern");
    if (!match.Matched()) return std::nullopt;
    return PatternMatch{match.Start(), match.End() - match.Start()};
}

std::string ReplacePattern(std::string_view pattern, std::string_view text, std::string_view replacement,
                           PatternOptions options) {
    const FirstMatch match(pattern, text, options, "ReplacePattern");
    if (!match.Matched()) return std::string(text);
    std::string result(text.substr(0, match.Start()));
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        const char next = i + 1 < replacement.size() ? replacement[i + 1] : '\0';
        if (replacement[i] == '$' && next >= '1' && next <= '9') {
            result += match.Group(next - '0').value_or("");
            ++i;
        } else if (replacement[i] == '$' && next == '&') {
            result += match.Group(0).value_or("");
            ++i;
        } else {
            result += replacement[i];
        }
    }
    result += text.substr(match.End());
    return result;
}

}  // namespace pellora
