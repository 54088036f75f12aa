// Builds a large rendering in one string that is advised for huge pages as it
// grows. A grid that can tell its size beforehand reserves it, so the text is
// written once and handed over without a copy.
#pragma once

#include "server/format/OutputBudget.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace pellora {

class TextBuilder {
public:
    // With a budget, every byte appended is counted against it, and an
    // append past its limit raises before anything grows.
    explicit TextBuilder(OutputBudget* budget = nullptr) : budget_(budget) {}

    // Room for `bytes` in all (never more than the budget leaves); an estimate, not a limit.
    void Reserve(std::size_t bytes);
    void Append(std::string_view text) {
        Grow(text.size());
        text_.append(text);
    }
    void Append(std::size_t count, char c) {
        Grow(count);
        text_.append(count, c);
    }

    std::size_t Size() const { return text_.size(); }
    bool Empty() const { return text_.empty(); }

    // The whole text; the builder is empty afterwards.
    std::string Take();

private:
    void Grow(std::size_t bytes) {
        if (budget_) budget_->Charge(bytes);
        if (text_.capacity() - text_.size() < bytes) MakeRoom(text_.size() + bytes);
    }
    void MakeRoom(std::size_t bytes);
    // The size the text may reach under the budget.
    std::size_t Ceiling() const;

    OutputBudget* budget_;
    std::string text_;
};

}  // namespace pellora
