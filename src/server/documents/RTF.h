// The word-processor output: a Rich Text Format document with one table per
// result set, preceded by the statement's title and comments and followed by
// its footnote, with colours, fonts, sizes and emphasis per kind of text.
// Every text is escaped, so the document is plain ASCII whatever the data.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/documents/DocumentErrors.h"
#include "server/results/RowSet.h"

namespace pellora {

// One result set's part of the document.
struct RTFTableType {
    std::string Title;  // finished paragraph prefix and text, or empty
    std::string Comments;
    std::string Footnote;
    std::vector<std::string> TableLines;  // one finished table row each
    std::int32_t FieldWidth = 0;          // twips, the same for every column
    std::int32_t CurrentIndex = 0;        // the next row to fill
};

class RTF {
public:
    // Look and page, set by the query executor from the DOC definition.
    bool IsLandscape = false;
    bool IsTitleBold = false, IsTitleItalic = false;
    bool IsCommentsBold = false, IsCommentsItalic = false;
    bool IsGridHeaderBold = false, IsGridHeaderItalic = false;
    bool IsGridDetailBold = false, IsGridDetailItalic = false;
    bool IsFootnoteBold = false, IsFootnoteItalic = false;
    // Inches.
    double MarginLeft = 0, MarginRight = 0, MarginTop = 0, MarginBottom = 0;
    double PaperWidth = 0, PaperHeight = 0;

    // Block names: "title", "comments", "gridheader", "griddetail",
    // "footnote", then the backgrounds "gridheaderback", "griddetailback",
    // "titleback", "commentsback", "footnoteback" (any case; unknown is 0).
    static std::size_t BlockIndex(std::string_view blockName);

    void AddColor(std::string_view blockName, const std::string& colorInfo);
    // Fonts and sizes exist for the first five block names only.
    void AddFont(std::string_view blockName, const std::string& fontInfo);
    void AddFontSize(std::string_view blockName, double fontSize);

    // Starts the table of `rs`: a header row unless `noHeader`, then its rows.
    void AddTable(bool noHeader, const RowSet& rs);
    void AddTitle(std::string_view text);
    void AddComments(std::string_view text);
    void AddFootnote(std::string_view text);
    void AddGridHeader(const RowSet& rs);
    // The row at the cursor of `rs`.
    void AddGridLine(const RowSet& rs);
    void FinalizeTable();

    // Builds the document from the start; calling it again gives the same text.
    void FinalizeDocument();
    const std::string& GetDocument() const { return document_; }

    const std::array<std::string, 10>& Colors() const { return colors_; }
    const std::array<std::string, 5>& Fonts() const { return fonts_; }
    const std::array<std::int16_t, 5>& FontSizes() const { return fontSizes_; }
    const std::vector<RTFTableType>& Tables() const { return tables_; }

private:
    RTFTableType& CurrentTable();
    std::string FormatText(std::string_view text, bool bold, bool italic) const;
    void AppendRow(std::string row);

    std::string document_;
    std::array<std::string, 10> colors_;
    std::array<std::string, 5> fonts_;
    std::array<std::int16_t, 5> fontSizes_{};
    std::vector<RTFTableType> tables_;
    std::vector<std::string> lines_;  // the current table's rows
};

// UTF-8 text as RTF: "\", "{" and "}" escaped, line breaks as \line, tabs as
// \tab, Windows-1252 characters as \'hh and all others as \uN?.
std::string RtfEscape(std::string_view text);

}  // namespace pellora
