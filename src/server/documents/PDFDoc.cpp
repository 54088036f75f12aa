/*
 * Builds a PDF in memory as a list of numbered objects and writes them out as one file. Text goes
 * to the current page's stream through StartNewSection, StartObject and AddText, which open
 * further pages when one is full. LoadPDFDefinition must come before the first page, and
 * FinalizeDocument runs once at the end: it places headers and footers, embeds fonts if there are
 * any, adds the page objects and writes the bytes. An object's number is its place in objects_
 * plus one, so objects are only appended, never removed or reordered.
 */
#include "server/documents/PDFDoc.h"

#include <fmt/format.h>

#include <stdexcept>
#include <variant>

#include "common/Error.h"
#include "common/Utf8Text.h"
#include "common/Windows1252.h"
#include "server/documents/DatePattern.h"

namespace pellora {
namespace {

constexpr std::int32_t kSectionSpacing = 40;
constexpr const char* kNoResults = "(query produced no results)";
// "%" and four bytes above 127, telling file tools that the file is binary.
constexpr const char kBinaryMarker[] = "%\x89\xC3\x88\xC3";

// PDF's form for pointing at another object: number, generation (0 throughout this file), then R,
// as in "5 0 R".
std::string Reference(std::int16_t id) {
    return std::to_string(id) + " 0 R";
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty.
std::string ReplaceAll(std::string text, std::string_view from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The length covers the data and the line end after it; an empty plain
// stream has no line end to count.
std::int32_t StreamLength(const PDFStream& stream, bool compress) {
    if (compress) return stream.CompressedLength() + 2;
    // A plain stream of 100 bytes is declared as 102, counting the CR and LF after it.
    return stream.PlainStream().empty() ? 0 : stream.PlainLength() + 2;
}

}  // namespace

// localtime_r fills the caller's own structure, whereas localtime shares one between threads.
std::tm PDFDoc::CurrentLocalTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

// The clock has to be in place before the body runs, as AddFixedObjects reads it for the creation
// date.
PDFDoc::PDFDoc(LocalClock clock) : clock_(std::move(clock)) {
    AddFixedObjects();
}

// Creates the objects each document starts with: information 1, encoding 2, the two fonts 3 and 4,
// resources 5 and page tree 6. Later code finds them by type, not by these numbers.
void PDFDoc::AddFixedObjects() {
    const std::tm created = clock_();
    PDFObject& information = NewObject(PDFObjectType::Information);
    information.AddToContent("<<");
    // tm_year counts from 1900 and tm_mon from 0, so January is stored as 0 and written as 01.
    information.AddToContent(fmt::format(
        "/CreationDate (D:{:04}{:02}{:02}{:02}{:02}{:02})", created.tm_year + 1900,
        created.tm_mon + 1, created.tm_mday, created.tm_hour, created.tm_min, created.tm_sec));
    information.AddToContent("/Creator (created with Pellora)");
    information.AddToContent(">>");

    PDFObject& encoding = NewObject(PDFObjectType::Encoding);
    for (const char* line : {"<<", "/Type /Encoding", "/BaseEncoding /WinAnsiEncoding", ">>"})
        encoding.AddToContent(line);

    std::int16_t fontIDs[2] = {};
    // Courier and Courier-Bold are among PDF's standard fonts, which a viewer supplies itself, so
    // no font file is embedded for them.
    const char* fonts[2][2] = {{"F1", "Courier"}, {"F2", "Courier-Bold"}};
    for (int i = 0; i < 2; ++i) {
        PDFObject& font = NewObject(PDFObjectType::Font);
        font.AddToContent("<<");
        font.AddToContent("/Type /Font");
        font.AddToContent("/Subtype /Type1");
        font.AddToContent(std::string("/Name /") + fonts[i][0]);
        font.AddToContent("/Encoding " + Reference(encoding.ID()));
        font.AddToContent(std::string("/BaseFont /") + fonts[i][1]);
        font.AddToContent(">>");
        fontIDs[i] = font.ID();
    }

    PDFObject& resources = NewObject(PDFObjectType::Resources);
    resources.AddToContent("<<");
    resources.AddToContent("/ProcSet [ /PDF  /Text ]");
    resources.AddToContent("/Font << /F1 " + Reference(fontIDs[0]) + "  /F2 " +
                           Reference(fontIDs[1]) + " >>");
    resources.AddToContent(">>");

    // Left empty for now, because its list of pages is known only in CompletePages.
    NewObject(PDFObjectType::PageTree);
}

void PDFDoc::LoadPDFDefinition(const pugi::xml_node& definition) {
    def_ = ReadPDFDefinition(definition);
    // Without a named font, fonts_ stays unset and text uses the built-in Courier until AdmitText
    // meets a character that Windows-1252 lacks.
    if (def_.NamesFont()) fonts_ = PDFFontSet::Named(def_);
    definitionLoaded_ = true;
}

// Checks that a text can be shown and, if need be, moves the whole document to embedded fonts.
// Once fonts_ is set the Windows-1252 test is skipped and each further text is checked against
// those fonts; text admitted earlier is embedded with them too, since EmbedFonts goes through all
// pages.
void PDFDoc::AdmitText(std::string_view text, bool bold, const std::string& source) {
    if (!IsValidUtf8(text))
        throw PelloraError(kErrorNotWindows1252, source, "Text is not valid UTF-8");
    if (!fonts_) {
        const std::variant<std::string, Windows1252Gap> encoded = EncodeWindows1252(text);
        const auto* gap = std::get_if<Windows1252Gap>(&encoded);
        if (!gap) return;
        // The missing character guides the choice of an installed font; a question mark takes its
        // place when the gap names none.
        fonts_ = PDFFontSet::Installed(gap->Missing.value_or(U'?'));
    }
    fonts_->Check(text, bold);
}

// Reports a refusal as false, but other exceptions still pass through. It is not a pure query:
// AdmitText may set fonts_, which stays set even when the answer is false. The source is empty
// because the error is discarded.
bool PDFDoc::CanShow(std::string_view text, bool bold) {
    try {
        AdmitText(text, bold, {});
        return true;
    } catch (const PelloraError&) {
        return false;
    }
}

PDFObject& PDFDoc::NewObject(PDFObjectType type) {
    // Object numbers are 16-bit signed. The last one allowed is made when 32766 objects exist and
    // gets number 32767.
    if (objects_.size() >= 32767)
        throw PelloraError(kErrorTooManyPages, ServerSource("PDFDoc", "NewObject"),
                           "The PDF document cannot hold more than 32767 objects");
    // Each object has its own allocation, so references returned earlier stay valid when the
    // vector grows. AddFixedObjects and CompletePages rely on this.
    objects_.push_back(
        std::make_unique<PDFObject>(static_cast<std::int16_t>(objects_.size() + 1), type));
    return *objects_.back();
}

// Returns the first match, so it suits types that occur once, such as the page tree or the
// catalog; GetIDs serves repeated ones.
std::int16_t PDFDoc::GetID(PDFObjectType type) const {
    for (const auto& object : objects_)
        if (object->ObjectType() == type) return object->ID();
    throw PelloraError(
        kErrorObjectNotFound, ServerSource("PDFDoc", "GetID"),
        "ID for object type " + std::to_string(static_cast<std::int32_t>(type)) + " not found ");
}

PDFObject& PDFDoc::GetPDFObject(PDFObjectType type) const {
    for (const auto& object : objects_)
        if (object->ObjectType() == type) return *object;
    throw PelloraError(kErrorPDFObjectNotFound, ServerSource("PDFDoc", "GetPDFObject"),
                       "PDFObject for object type " +
                           std::to_string(static_cast<std::int32_t>(type)) + " not found ");
}

// The numbers come in order of creation, which for pages is also reading order.
std::vector<std::int16_t> PDFDoc::GetIDs(PDFObjectType type) const {
    std::vector<std::int16_t> ids;
    for (const auto& object : objects_)
        if (object->ObjectType() == type) ids.push_back(object->ID());
    return ids;
}

void PDFDoc::WriteLine(std::string_view text) {
    content_ += text;
    content_ += "\r\n";
}

PDFStream& PDFDoc::AddPage() {
    // A logic_error marks a mistake in the calling code, while the page limit below is an error
    // that a large result can cause.
    if (!definitionLoaded_) throw std::logic_error("PDF page added before the definition");
    if (pageCount_ >= kMaxPages)
        throw PelloraError(
            kErrorTooManyPages, "Pellora.EXE, PDFDoc AddPage",
            fmt::format("The PDF document cannot hold more than {} pages", kMaxPages));
    PDFObject& object = NewObject(PDFObjectType::PageContent);
    // currentStream_ only points at the page's stream. Later text goes there until the next
    // AddPage moves it on.
    currentStream_ = &object.AddStream(*this);
    return *currentStream_;
}

void PDFDoc::StartNewSection() {
    // The gap separates a section from the one above it. On a fresh document, or when the page has
    // no room for the gap, the section starts on a new page.
    if (!currentStream_ || !currentStream_->DecrementY(kSectionSpacing)) AddPage();
}

void PDFDoc::StartObject(std::int32_t pType, std::string_view text) {
    // Allows a paragraph to be opened without a preceding StartNewSection. An empty text opens the
    // block only, ready for later AddText calls.
    if (!currentStream_) AddPage();
    currentStream_->AddTextBlock(pType);
    if (!text.empty()) AddText(text);
}

// A new page for a text that broke the old one: grid text gets the grid's
// header line and underline again when the definition repeats them.
void PDFDoc::BreakPage(std::int32_t paragraphType) {
    AddPage();
    if (def_.GridRepeatHeader && paragraphType == kParagraphGrid) {
        // The lines go directly to the stream, because PDFDoc::AddText could break the page again
        // and end up back here.
        for (const std::string* line : {&headerLine1_, &headerLine2_}) {
            if (line->empty()) continue;
            currentStream_->AddTextBlock(kParagraphGridHeader);
            currentStream_->AddText(*line);
        }
    }
    // Text continues in a block of the same kind as before the break, after any repeated header.
    currentStream_->AddTextBlock(paragraphType);
}

// Tries the current page first, then a fresh one, and splits the text over several pages only if
// it does not fit a whole page.
void PDFDoc::AddText(std::string_view text) {
    if (text.empty()) return;
    if (!currentStream_) throw std::logic_error("PDF text added before a section");
    if (currentStream_->AddText(text)) return;
    // Read before BreakPage, which replaces currentStream_ and with it the current block.
    const std::int32_t paragraphType = currentStream_->CurrentTextBlock()->ParagraphType();
    BreakPage(paragraphType);
    if (currentStream_->AddText(text)) return;

    // Longer than a whole page: it continues over as many pages as it needs,
    // so that nothing of it is lost.
    const std::vector<std::string> lines = currentStream_->WrapText(text);
    std::size_t placed = currentStream_->AddLinesThatFit(lines, 0);
    // With 120 lines and room for 50 on a page, placed goes 50, 100, 120, and two further pages
    // are opened.
    while (placed < lines.size()) {
        BreakPage(paragraphType);
        const std::size_t more = currentStream_->AddLinesThatFit(lines, placed);
        // A page that takes no line at all would repeat this loop forever, so it ends with an
        // error.
        if (more == 0)
            throw PelloraError(kErrorNoRoomForText, "Pellora.EXE, PDFDoc AddText", kNoRoomForText);
        placed += more;
    }
}

// Turns one configured item into its text for one page. On page 2 of 3, " - Page %PAGE% out of
// %TOTAL% - " becomes " - Page 2 out of 3 - ". A slot with no display kind adds nothing.
void PDFDoc::PlaceHeaderFooterItem(PDFStream& stream, const std::string& data,
                                   const std::string& display, const std::string& section,
                                   const std::string& position, std::int32_t pageNumber) {
    std::string text;
    if (display == "datetime")
        text = FormatDatePattern(documentDate_, data);
    else if (display == "pagenumbers")
        text = ReplaceAll(ReplaceAll(data, "%PAGE%", std::to_string(pageNumber)), "%TOTAL%",
                          std::to_string(pageCount_));
    else if (display == "customtext")
        text = data;
    else
        return;
    if (section == "header")
        stream.AddHeader(position, text);
    else
        stream.AddFooter(position, text);
}

// Runs after the last body page has been added, because the total page count goes into the text.
void PDFDoc::PlaceHeadersAndFooters() {
    struct Slot {
        const char* Section;
        const char* Position;
        const std::string& Display;
        const std::string& Data;
    };
    const Slot slots[] = {
        {"header", "left", def_.HeaderLeftDisplay, def_.HeaderLeftData},
        {"header", "center", def_.HeaderCenterDisplay, def_.HeaderCenterData},
        {"header", "right", def_.HeaderRightDisplay, def_.HeaderRightData},
        {"footer", "left", def_.FooterLeftDisplay, def_.FooterLeftData},
        {"footer", "center", def_.FooterCenterDisplay, def_.FooterCenterData},
        {"footer", "right", def_.FooterRightDisplay, def_.FooterRightData},
    };
    // Counts page contents only, as the list also holds fonts, resources and other objects.
    std::int32_t pageNumber = 0;
    for (const auto& object : objects_) {
        if (object->ObjectType() != PDFObjectType::PageContent) continue;
        ++pageNumber;
        for (const Slot& slot : slots)
            PlaceHeaderFooterItem(*object->Stream(), slot.Data, slot.Display, slot.Section,
                                  slot.Position, pageNumber);
    }
}

// Subsets each font to the glyphs of every text, then writes the fonts and
// points the page resources at them alone.
void PDFDoc::EmbedFonts() {
    // Regular and bold glyphs are recorded separately through IsBold. All uses must be recorded
    // before Subset, and Subset must run before the font objects are written.
    for (const auto& object : objects_) {
        if (object->ObjectType() != PDFObjectType::PageContent) continue;
        for (const auto& block : object->Stream()->TextBlocks())
            for (const std::string& line : block->ShownLines()) fonts_->Use(line, block->IsBold());
    }
    fonts_->Subset();
    const std::string fontDictionary = fonts_->WriteObjects(*this);
    PDFObject& resources = GetPDFObject(PDFObjectType::Resources);
    // Replaces the entry that named the built-in Courier fonts. The object keeps its number, so
    // pages refer to it as before; the two Courier objects stay in the file without being named
    // here.
    resources.ReplaceContent("<<");
    resources.AddToContent("/ProcSet [ /PDF  /Text ]");
    resources.AddToContent(fontDictionary);
    resources.AddToContent(">>");
}

void PDFDoc::CompletePages() {
    // The count is taken first because the loop appends a page object for each content object, and
    // those must not be visited.
    const std::size_t contentCount = objects_.size();
    for (std::size_t i = 0; i < contentCount; ++i) {
        PDFObject& content = *objects_[i];
        if (content.ObjectType() != PDFObjectType::PageContent) continue;
        PDFStream& stream = *content.Stream();
        // The stream is finalised before its length is read for the dictionary below.
        stream.FinalizeStream();
        content.AddToContent("<<");
        content.AddToContent("/Length " + std::to_string(StreamLength(stream, def_.Compress)));
        if (def_.Compress) content.AddToContent("/Filter/FlateDecode");
        content.AddToContent(">>");

        const std::int16_t contentID = content.ID();
        // Each page is a small object that joins the shared page tree and resources to its own
        // content, by number.
        PDFObject& page = NewObject(PDFObjectType::Page);
        page.AddToContent("<<");
        page.AddToContent("/Type /Page");
        page.AddToContent("/Parent " + Reference(GetID(PDFObjectType::PageTree)));
        page.AddToContent("/Resources " + Reference(GetID(PDFObjectType::Resources)));
        page.AddToContent("/Contents " + Reference(contentID));
        page.AddToContent(">>");
    }

    std::string kids;
    const std::vector<std::int16_t> pages = GetIDs(PDFObjectType::Page);
    for (std::int16_t id : pages) kids += (kids.empty() ? "" : " ") + Reference(id);
    PDFObject& tree = GetPDFObject(PDFObjectType::PageTree);
    tree.AddToContent("<<");
    tree.AddToContent("/Type /Pages");
    tree.AddToContent("/Kids [" + kids + "]");
    tree.AddToContent("/Count " + std::to_string(pages.size()));
    // Set once on the tree, since pages inherit the size of their parent.
    tree.AddToContent("/MediaBox [0 0 " + std::to_string(def_.PaperWidth) + " " +
                      std::to_string(def_.PaperLength) + "]");
    tree.AddToContent(">>");

    PDFObject& catalog = NewObject(PDFObjectType::Catalog);
    catalog.AddToContent("<<");
    catalog.AddToContent("/Type /Catalog");
    catalog.AddToContent("/Pages " + Reference(GetID(PDFObjectType::PageTree)));
    catalog.AddToContent(">>");
}

// Offsets in the cross-reference table are positions in content_, so the buffer starts empty and
// holds exactly the bytes of the file.
void PDFDoc::WriteFile() {
    content_.clear();
    WriteLine("%PDF-1.3");
    WriteLine(kBinaryMarker);
    // Entry 0 is the head of the list of free objects that the format requires, hence one entry
    // more than there are objects: nine objects give "0 10".
    std::string xref =
        "xref\r\n0 " + std::to_string(objects_.size() + 1) + "\r\n0000000000 65535 f\r\n";
    for (const auto& object : objects_) {
        // The offset is taken before the object is appended, so it is where the object begins. An
        // entry must be exactly 20 bytes: 10 digits, a space, 5 digits, a space, n, CR and LF.
        xref += fmt::format("{:010} 00000 n\r\n", content_.size());
        WriteLine(object->Content());
    }
    // Noted before the table is appended, because startxref has to give the table's first byte.
    const std::size_t xrefStart = content_.size();
    content_ += xref;
    WriteLine("trailer");
    WriteLine("<<");
    WriteLine("/Size " + std::to_string(objects_.size() + 1));
    WriteLine("/Root " + Reference(GetID(PDFObjectType::Catalog)));
    WriteLine("/Info " + Reference(GetID(PDFObjectType::Information)));
    WriteLine(">>");
    WriteLine("startxref");
    WriteLine(std::to_string(xrefStart));
    content_ += "%%EOF";
}

// The order matters: headers and footers need the final number of pages, font subsets need the
// text to be in place, page objects need finished resources, and writing needs every object to
// exist.
void PDFDoc::FinalizeDocument() {
    if (finalized_) throw std::logic_error("PDF document finalised twice");
    // Set before the work begins, so a finalisation that failed halfway cannot be started again on
    // half-built objects.
    finalized_ = true;
    // Read once, so that date items on all pages show the same moment.
    documentDate_ = clock_();
    // A document to which no page was added still gets one, carrying a short notice, so the page
    // tree is not empty.
    if (pageCount_ == 0) {
        StartNewSection();
        StartObject(kParagraphComments, kNoResults);
    }
    PlaceHeadersAndFooters();
    if (fonts_) EmbedFonts();
    CompletePages();
    WriteFile();
}

}  // namespace pellora
