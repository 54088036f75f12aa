// One indirect object of a PDF file: its number, its kind, its dictionary
// lines and, for page contents, the page stream it carries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/documents/PDFStream.h"

namespace pellora {

class PDFDoc;

// The kinds of object the writer makes; the numbers are part of its error texts.
enum class PDFObjectType : std::int32_t {
    Catalog = 0,
    Page = 1,
    PageTree = 2,
    PageContent = 3,
    Font = 4,
    Information = 5,
    Encoding = 6,
    Resources = 7,
    FontFile = 8,
    FontDescriptor = 9,
    CIDFont = 10,
    ToUnicode = 11,
};

class PDFObject {
public:
    PDFObject(std::int16_t id, PDFObjectType objectType) : id_(id), objectType_(objectType) {}

    // Appends one line to the dictionary text.
    void AddToContent(std::string_view value);

    // The dictionary text made anew.
    void ReplaceContent(std::string_view value);

    // Makes the object a stream of `data` as it is (font programs, CMaps).
    void SetStreamData(std::string data) { data_ = std::move(data); }

    // Gives the object a fresh page stream and counts the page in `document`.
    PDFStream& AddStream(PDFDoc& document);

    // The object as written to the file, from its number line to "endobj".
    std::string Content() const;

    std::int16_t ID() const { return id_; }
    PDFObjectType ObjectType() const { return objectType_; }
    PDFStream* Stream() const { return stream_.get(); }
    const std::string& Body() const { return body_; }

private:
    std::int16_t id_;
    PDFObjectType objectType_;
    std::unique_ptr<PDFStream> stream_;
    std::string body_;
    std::optional<std::string> data_;
    bool hasLines_ = false;
};

}  // namespace pellora
