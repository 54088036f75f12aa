// A small PDF 1.3 writer: monospaced text, a fixed set of objects and the
// pages. One document serves a whole request: each result set adds a
// section, and FinalizeDocument places the page headers and footers and
// assembles the file bytes (deflated page streams when asked). While all its
// text is Windows-1252 and the definition names no font, the text is in the
// standard Courier fonts; otherwise every text is in embedded font subsets
// (PDFFonts.h), and the Courier and encoding objects stay unreferenced.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "server/documents/PDFDef.h"
#include "server/documents/PDFFonts.h"
#include "server/documents/PDFObject.h"
#include "server/documents/PDFStream.h"

namespace pellora {

// Object numbers are 16-bit: two objects a page and seven fixed ones.
inline constexpr std::int32_t kMaxPages = 16380;

class PDFDoc {
public:
    // The local date and time, read at creation and at finalisation.
    using LocalClock = std::function<std::tm()>;
    static std::tm CurrentLocalTime();

    // Makes the six fixed objects: information, encoding, two fonts,
    // resources and the page tree.
    explicit PDFDoc(LocalClock clock = CurrentLocalTime);
    PDFDoc(const PDFDoc&) = delete;
    PDFDoc& operator=(const PDFDoc&) = delete;

    // Fills the layout record; called once, right after creation. A
    // definition that names a font opens it here.
    void LoadPDFDefinition(const pugi::xml_node& definition);
    PDFDef& Def() { return def_; }
    const PDFDef& Def() const { return def_; }

    // Layout, driven by the PDF grid writer once per result set.
    void StartNewSection();
    void StartObject(std::int32_t pType, std::string_view text);
    void AddText(std::string_view text);
    PDFStream& AddPage();
    void SetHeaderLine1(std::string line) { headerLine1_ = std::move(line); }
    void SetHeaderLine2(std::string line) { headerLine2_ = std::move(line); }
    const std::string& HeaderLine1() const { return headerLine1_; }
    const std::string& HeaderLine2() const { return headerLine2_; }
    PDFStream* CurrentStream() const { return currentStream_; }

    // Every text placed comes through here first: it must be UTF-8 (else
    // kErrorNotWindows1252 from `source`); the first character outside
    // Windows-1252 turns the document to the installed fonts; with fonts,
    // each character must be in them (kErrorNoGlyph) and not right to left
    // (kErrorRightToLeft).
    void AdmitText(std::string_view text, bool bold, const std::string& source);
    // Whether AdmitText would take `text`.
    bool CanShow(std::string_view text, bool bold);
    // The embedded fonts; none while the text is in Courier.
    PDFFontSet* Fonts() const { return fonts_.get(); }

    // Places one header or footer item on `stream`, page `pageNumber`.
    void PlaceHeaderFooterItem(PDFStream& stream, const std::string& data,
                               const std::string& display, const std::string& section,
                               const std::string& position, std::int32_t pageNumber);

    // Object numbering and file assembly.
    // Numbers a new object after the last one and appends it.
    PDFObject& NewObject(PDFObjectType type);
    std::int16_t GetID(PDFObjectType type) const;
    PDFObject& GetPDFObject(PDFObjectType type) const;
    std::vector<std::int16_t> GetIDs(PDFObjectType type) const;
    void WriteLine(std::string_view text);

    // Completes the document: header and footer items, page objects, page
    // tree, catalog, cross-reference table and trailer. Called once.
    void FinalizeDocument();

    // The finished file: bytes, each character one byte.
    const std::string& Content() const { return content_; }
    const std::vector<std::unique_ptr<PDFObject>>& Objects() const { return objects_; }
    std::int32_t PageCount() const { return pageCount_; }
    const std::tm& DocumentDate() const { return documentDate_; }

private:
    friend class PDFObject;  // counts a page when it gives an object its stream
    void CountPage() { ++pageCount_; }

    void AddFixedObjects();
    void BreakPage(std::int32_t paragraphType);
    void PlaceHeadersAndFooters();
    void EmbedFonts();
    void CompletePages();
    void WriteFile();

    LocalClock clock_;
    PDFDef def_;
    std::unique_ptr<PDFFontSet> fonts_;
    bool definitionLoaded_ = false;
    bool finalized_ = false;
    std::vector<std::unique_ptr<PDFObject>> objects_;
    std::string content_;
    std::int32_t pageCount_ = 0;
    std::tm documentDate_{};
    PDFStream* currentStream_ = nullptr;
    std::string headerLine1_;
    std::string headerLine2_;
};

}  // namespace pellora
