// The plain-text alternative of an HTML body, written in one pass as
// HtmlMarkupReader reports elements and text (no document tree): block
// elements give line breaks, table cells tabs, references are decoded, and
// scripts, styles and the head are dropped.
#pragma once

#include "common/SpooledText.h"
#include "server/mail/HtmlMarkupReader.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pellora {

// UTF-8 HTML fed in pieces cut anywhere; the text is the same however it is cut.
class HtmlTextConverter {
public:
    // `sink` takes the text as its lines are settled, in order.
    explicit HtmlTextConverter(TextSink sink);
    ~HtmlTextConverter();
    HtmlTextConverter(const HtmlTextConverter&) = delete;
    HtmlTextConverter& operator=(const HtmlTextConverter&) = delete;

    void Feed(std::string_view html);
    // The end of the body: the rest of the text goes to the sink.
    void Finish();

private:
    class Writer;
    std::unique_ptr<Writer> writer_;
    HtmlMarkupReader reader_;
};

// UTF-8 HTML in, UTF-8 text out, lines ended by LF.
std::string HtmlToText(std::string_view html);

}  // namespace pellora
