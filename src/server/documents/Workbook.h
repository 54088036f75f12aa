// A spreadsheet workbook (Office Open XML) built with libxlsxwriter in its
// constant-memory mode: each row goes to a temporary file as soon as the next
// one starts, so a large result costs little memory. The workbook is written
// in a private temporary folder and copied to its path when saved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace pellora {

enum class ChartType;

// A date and time as a spreadsheet cell holds it.
struct SheetDateTime {
    int Year = 1900, Month = 1, Day = 1, Hour = 0, Minute = 0;
    double Second = 0;
};

// A native chart over cells of one worksheet (rows and columns 1-based).
struct SheetChart {
    ChartType Type;
    std::string SheetName;
    std::string Title;                  // empty: none
    std::uint32_t FirstRow = 0, LastRow = 0;
    std::uint16_t CategoryColumn = 0;
    struct Series {
        std::uint16_t Column = 0;
        std::uint32_t NameRow = 0;      // the header cell; 0: Name instead
        std::string Name;
    };
    std::vector<Series> Values;
    std::uint32_t AnchorRow = 1;        // its top left corner
    std::uint16_t AnchorColumn = 1;
    int Width = 480, Height = 288;      // pixels
};

// The look of one cell.
struct CellLook {
    bool Bold = false;
    bool Italic = false;
    std::string FontName;                    // empty: the component's default font
    double FontSize = 0;                     // whole points; 0: the default size
    std::uint32_t FontColor = 0;             // 0xRRGGBB
    std::optional<std::uint32_t> FillColor;  // 0xRRGGBB, a solid fill
    std::string NumberFormat;                // empty: General

    auto Key() const { return std::tie(Bold, Italic, FontName, FontSize, FontColor, FillColor, NumberFormat); }
    bool operator<(const CellLook& other) const { return Key() < other.Key(); }
};

class Workbook {
public:
    // Rows of the Office Open XML format, 1-based.
    static constexpr std::uint32_t kMaxRows = 1048576;
    // The name of the first worksheet until a result names it.
    static constexpr const char* kInitialSheetName = "Sheet1";

    Workbook();
    ~Workbook();
    Workbook(const Workbook&) = delete;
    Workbook& operator=(const Workbook&) = delete;

    // The first worksheet, given its name: asked for before any other.
    lxw_worksheet* NameFirstWorksheet(const std::string& name);
    // A new last worksheet; the first keeps its initial name when unnamed.
    lxw_worksheet* AddWorksheet(const std::string& name);

    void SetRightToLeft(lxw_worksheet* sheet);
    // Writes text at a 1-based row and column; rows in ascending order.
    void WriteText(lxw_worksheet* sheet, std::uint32_t row, std::uint16_t column,
                   std::string_view text, const CellLook& look);

    // A number cell; rows in ascending order, as for text.
    void WriteNumber(lxw_worksheet* sheet, std::uint32_t row, std::uint16_t column, double value,
                     const CellLook& look);
    // A date cell, shown by the look's number format.
    void WriteDateTime(lxw_worksheet* sheet, std::uint32_t row, std::uint16_t column, const SheetDateTime& value,
                       const CellLook& look);
    // The width of a 1-based column, in characters of the default font.
    void SetColumnWidth(lxw_worksheet* sheet, std::uint16_t column, double width);
    // A chart placed on `sheet`, drawn from the cells it names.
    void AddChart(lxw_worksheet* sheet, const SheetChart& chart);

    // Writes the workbook to `path`; nothing appears there unless complete.
    void SaveAs(const std::filesystem::path& path);

private:
    lxw_worksheet* CreateWorksheet(const std::string& name);
    lxw_format* FormatFor(const CellLook& look);
    void Close();

    std::filesystem::path folder_;
    std::string tmpdir_;
    lxw_workbook* workbook_ = nullptr;
    bool closed_ = false;
    bool hasFirstSheet_ = false;
    std::map<CellLook, lxw_format*> formats_;
};

}  // namespace pellora
