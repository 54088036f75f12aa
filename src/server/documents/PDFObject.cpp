/*
 * Builds the text of one PDF object: dictionary lines gather in the body, and Content sets them,
 * with any page stream or raw data, between the number line and "endobj".
 */
#include "server/documents/PDFObject.h"

#include "server/documents/PDFDoc.h"

namespace pellora {

void PDFObject::AddToContent(std::string_view value) {
    // An empty first line counts too, so the next one still starts with a break.
    if (hasLines_) body_ += "\r\n";
    body_ += value;
    hasLines_ = true;
}

void PDFObject::ReplaceContent(std::string_view value) {
    body_.clear();
    hasLines_ = false;
    AddToContent(value);
}

PDFStream& PDFObject::AddStream(PDFDoc& document) {
    stream_ = std::make_unique<PDFStream>(document);
    document.CountPage();
    return *stream_;
}

std::string PDFObject::Content() const {
    std::string content = std::to_string(id_) + " 0 obj\r\n" + body_ + "\r\n";
    if (stream_) {
        const bool compressed = stream_->ParentDocument().Def().Compress;
        content += "stream\r\n";
        content += stream_->Stream();
        // Plain page text already ends in a line break; deflated bytes do not.
        if (compressed) content += "\r\n";
        content += "endstream\r\n";
    } else if (data_) {
        content += "stream\r\n" + *data_ + "\r\nendstream\r\n";
    }
    return content + "endobj";
}

}  // namespace pellora
