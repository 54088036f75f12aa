/*
 * Carries format settings into an RTF writer and then feeds it row sets, one table each.
 * CreateRTFDocument reads the settings from a definition and hands them to ConfigureRTF; the
 * document it returns is then passed to WriteDocumentGrid. The grid code reads no settings itself,
 * so configuration has to come first.
 */
#include "server/documents/DocumentGrid.h"

#include "common/TextCase.h"

#include <utility>

namespace pellora {
namespace {

// Each name is the key for a block's colour, font and font size alike; its background colour is
// registered under the name plus "back", as in "titleback".
constexpr std::pair<const char*, FormatBlock> kBlocks[] = {
    {"title", FormatBlock::Title},           {"comments", FormatBlock::Comments},
    {"gridheader", FormatBlock::GridHeader}, {"griddetail", FormatBlock::GridDetail},
    {"footnote", FormatBlock::Footnote},
};

}  // namespace

void ConfigureRTF(RTF& document, const DocumentFormatSettings& settings) {
    for (const auto& [name, block] : kBlocks) {
        document.AddColor(name, settings.Look(block).Color);
        document.AddColor(std::string(name) + "back", settings.Look(block).BackgroundColor);
    }
    for (const auto& [name, block] : kBlocks) {
        document.AddFont(name, settings.Look(block).FontName);
        document.AddFontSize(name, settings.Look(block).FontSize);
    }
    document.IsTitleBold = settings.Look(FormatBlock::Title).Bold;
    document.IsTitleItalic = settings.Look(FormatBlock::Title).Italic;
    document.IsCommentsBold = settings.Look(FormatBlock::Comments).Bold;
    document.IsCommentsItalic = settings.Look(FormatBlock::Comments).Italic;
    document.IsGridHeaderBold = settings.Look(FormatBlock::GridHeader).Bold;
    document.IsGridHeaderItalic = settings.Look(FormatBlock::GridHeader).Italic;
    document.IsGridDetailBold = settings.Look(FormatBlock::GridDetail).Bold;
    document.IsGridDetailItalic = settings.Look(FormatBlock::GridDetail).Italic;
    document.IsFootnoteBold = settings.Look(FormatBlock::Footnote).Bold;
    document.IsFootnoteItalic = settings.Look(FormatBlock::Footnote).Italic;
    document.MarginTop = settings.MarginTop;
    document.MarginBottom = settings.MarginBottom;
    document.MarginLeft = settings.MarginLeft;
    document.MarginRight = settings.MarginRight;
    document.PaperWidth = settings.PaperWidth;
    document.PaperHeight = settings.PaperHeight;
    // Any text other than "landscape", in whatever case, means portrait.
    document.IsLandscape = EqualsIgnoreCase(settings.Orientation, "landscape");
    // Turns 8.5 x 11 into 11 x 8.5. A page already given as wider than tall is left alone, since a
    // swap would stand it upright again.
    if (document.IsLandscape && document.PaperHeight > document.PaperWidth)
        std::swap(document.PaperWidth, document.PaperHeight);
}

RTF CreateRTFDocument(const pugi::xml_node& docDefinition) {
    RTF document;
    ConfigureRTF(document, ReadDocFormat(docDefinition));
    return document;
}

// The table is opened before anything is added to it and finalized last. Null metadata and empty
// texts add no title, comments or footnote.
void WriteDocumentGrid(RowSet& rs, bool noHeader, const MetaDataRow* metaData, RTF& document) {
    document.AddTable(noHeader, rs);
    if (metaData && !metaData->Title.empty()) document.AddTitle(metaData->Title);
    if (metaData && !metaData->Comments.empty()) document.AddComments(metaData->Comments);
    if (!noHeader) document.AddGridHeader(rs);
    // Rewinds first, so all rows are written wherever the cursor stood; the row set is left at its
    // end.
    for (rs.MoveFirst(); !rs.IsEOF(); rs.MoveNext()) document.AddGridLine(rs);
    if (metaData && !metaData->Footnote.empty()) document.AddFootnote(metaData->Footnote);
    document.FinalizeTable();
}

}  // namespace pellora
