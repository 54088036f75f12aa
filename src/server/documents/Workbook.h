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

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace pellora {

// The look of one cell.
struct CellLook {
    bool Bold = false;
    bool Italic = false;
    std::string FontName;                    // empty: the component's default font
    double FontSize = 0;                     // whole points; 0: the default size
    std::uint32_t FontColor = 0;             // 0xRRGGBB
    std::optional<std::uint32_t> FillColor;  // 0xRRGGBB, a solid fill

    auto Key() const { return std::tie(Bold, Italic, FontName, FontSize, FontColor, FillColor); }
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
