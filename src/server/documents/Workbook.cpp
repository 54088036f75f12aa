/*
 * Builds an .xlsx file through libxlsxwriter, whose functions are looked up at run time through
 * one shared table. The constructor makes a private folder and opens the workbook in it; sheets,
 * cells and charts are then added, and SaveAs closes the workbook and publishes a copy. Callers
 * pass 1-based rows and columns, which are lowered by one for the library. Worksheets, formats and
 * charts belong to the native workbook, so their pointers end with it. closed_ records who must
 * free that workbook, and hasFirstSheet_ keeps the first worksheet ahead of the others.
 */
#include "server/documents/Workbook.h"

#include <unistd.h>
#include <xlsxwriter.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "common/Error.h"
#include "common/SharedLibrary.h"
#include "common/TextFile.h"
#include "server/documents/DocumentErrors.h"
#include "server/results/ChartElement.h"

namespace fs = std::filesystem;

namespace pellora {
namespace {

// The name inside the private folder, shared by the constructor and SaveAs; the name a caller sees
// comes from the path given to SaveAs.
constexpr const char* kFileName = "workbook.xlsx";

// Failures carry one fixed source, WriteWorksheet, whichever method raised them; the description
// has to tell them apart.
PelloraError WorkbookFailure(const std::string& description) {
    return PelloraError(kErrorWorkbook, ServerSource("Utilities", "WriteWorksheet"), description);
}

// libxlsxwriter reads 0 as "no colour"; black has its own value.
lxw_color_t ColorOf(std::uint32_t rgb) {
    return rgb == 0 ? static_cast<lxw_color_t>(LXW_COLOR_BLACK) : rgb;
}

// libxlsxwriter, loaded with the first workbook: most requests never make one.
struct XlsxWriter {
    // Must stay the first member: members are initialised in order of declaration, and each
    // pointer below is looked up through it.
    SharedLibrary library{"libxlsxwriter.so.4"};
    // The type comes from the declaration in xlsxwriter.h, so calls through the pointer are
    // checked like direct ones. The name in quotes is not checked by the compiler and must match
    // the function exactly.
    decltype(&::workbook_new_opt) workbook_new_opt = library.Symbol<decltype(::workbook_new_opt)>("workbook_new_opt");
    decltype(&::lxw_workbook_free) lxw_workbook_free = library.Symbol<decltype(::lxw_workbook_free)>("lxw_workbook_free");
    decltype(&::workbook_validate_sheet_name) workbook_validate_sheet_name = library.Symbol<decltype(::workbook_validate_sheet_name)>("workbook_validate_sheet_name");
    decltype(&::lxw_strerror) lxw_strerror = library.Symbol<decltype(::lxw_strerror)>("lxw_strerror");
    decltype(&::workbook_add_worksheet) workbook_add_worksheet = library.Symbol<decltype(::workbook_add_worksheet)>("workbook_add_worksheet");
    decltype(&::worksheet_right_to_left) worksheet_right_to_left = library.Symbol<decltype(::worksheet_right_to_left)>("worksheet_right_to_left");
    decltype(&::workbook_add_format) workbook_add_format = library.Symbol<decltype(::workbook_add_format)>("workbook_add_format");
    decltype(&::format_set_bold) format_set_bold = library.Symbol<decltype(::format_set_bold)>("format_set_bold");
    decltype(&::format_set_italic) format_set_italic = library.Symbol<decltype(::format_set_italic)>("format_set_italic");
    decltype(&::format_set_font_name) format_set_font_name = library.Symbol<decltype(::format_set_font_name)>("format_set_font_name");
    decltype(&::format_set_font_size) format_set_font_size = library.Symbol<decltype(::format_set_font_size)>("format_set_font_size");
    decltype(&::format_set_font_color) format_set_font_color = library.Symbol<decltype(::format_set_font_color)>("format_set_font_color");
    decltype(&::format_set_pattern) format_set_pattern = library.Symbol<decltype(::format_set_pattern)>("format_set_pattern");
    decltype(&::format_set_bg_color) format_set_bg_color = library.Symbol<decltype(::format_set_bg_color)>("format_set_bg_color");
    decltype(&::worksheet_write_string) worksheet_write_string = library.Symbol<decltype(::worksheet_write_string)>("worksheet_write_string");
    decltype(&::workbook_close) workbook_close = library.Symbol<decltype(::workbook_close)>("workbook_close");
    decltype(&::worksheet_write_number) worksheet_write_number = library.Symbol<decltype(::worksheet_write_number)>("worksheet_write_number");
    decltype(&::worksheet_write_datetime) worksheet_write_datetime = library.Symbol<decltype(::worksheet_write_datetime)>("worksheet_write_datetime");
    decltype(&::worksheet_set_column) worksheet_set_column = library.Symbol<decltype(::worksheet_set_column)>("worksheet_set_column");
    decltype(&::format_set_num_format) format_set_num_format = library.Symbol<decltype(::format_set_num_format)>("format_set_num_format");
    decltype(&::workbook_add_chart) workbook_add_chart = library.Symbol<decltype(::workbook_add_chart)>("workbook_add_chart");
    decltype(&::chart_add_series) chart_add_series = library.Symbol<decltype(::chart_add_series)>("chart_add_series");
    decltype(&::chart_series_set_categories) chart_series_set_categories = library.Symbol<decltype(::chart_series_set_categories)>("chart_series_set_categories");
    decltype(&::chart_series_set_values) chart_series_set_values = library.Symbol<decltype(::chart_series_set_values)>("chart_series_set_values");
    decltype(&::chart_series_set_name) chart_series_set_name = library.Symbol<decltype(::chart_series_set_name)>("chart_series_set_name");
    decltype(&::chart_series_set_name_range) chart_series_set_name_range = library.Symbol<decltype(::chart_series_set_name_range)>("chart_series_set_name_range");
    decltype(&::chart_title_set_name) chart_title_set_name = library.Symbol<decltype(::chart_title_set_name)>("chart_title_set_name");
    decltype(&::chart_legend_set_position) chart_legend_set_position = library.Symbol<decltype(::chart_legend_set_position)>("chart_legend_set_position");
    decltype(&::worksheet_insert_chart_opt) worksheet_insert_chart_opt = library.Symbol<decltype(::worksheet_insert_chart_opt)>("worksheet_insert_chart_opt");
};

// Loaded once, on the first call, also when threads race for it. If the constructor throws, the
// static stays uninitialised and the next call tries again.
const XlsxWriter& Xlsx() {
    static const XlsxWriter api;
    return api;
}

// mkdtemp replaces the six X characters in the string's own buffer, which is why the pattern is
// not const, and creates the folder open to its owner alone.
fs::path MakePrivateFolder() {
    std::string pattern = (fs::temp_directory_path() / "pellora-workbook-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return pattern;
}

}  // namespace

Workbook::Workbook() {
    try {
        // Loads the library before anything is created on disk, so a failure here leaves no folder
        // behind and reaches the caller as a workbook error.
        Xlsx();
    } catch (const std::runtime_error& e) {
        throw WorkbookFailure(std::string("Could not create the workbook: ") + e.what());
    }
    folder_ = MakePrivateFolder();
    // The options take a mutable char*, so it points into a member string that lasts as long as
    // the workbook. Temporary row files thus go into the private folder, not the system's default
    // one.
    tmpdir_ = folder_.string();
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = tmpdir_.data();
    workbook_ = Xlsx().workbook_new_opt((folder_ / kFileName).c_str(), &options);
    if (!workbook_) {
        // No destructor runs for an object whose constructor throws, so the folder has to be
        // removed here. The error code overload keeps a failed removal from hiding the workbook
        // error.
        std::error_code ec;
        fs::remove_all(folder_, ec);
        throw WorkbookFailure("Could not create the workbook");
    }
}

// A workbook that was never closed is dropped unwritten. Once closed_ is set, workbook_close has
// already freed it and a second free would corrupt the heap. The free comes before the folder's
// removal because the workbook still holds files in it; the error code overload keeps the
// destructor from throwing.
Workbook::~Workbook() {
    if (!closed_) Xlsx().lxw_workbook_free(workbook_);
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

lxw_worksheet* Workbook::CreateWorksheet(const std::string& name) {
    // After Close, workbook_ is null, so the library must not be called with it.
    if (closed_) throw std::logic_error("worksheet added to a saved workbook");
    // Asked separately for the sake of the reason, such as a name that is too long, holds a
    // forbidden character or is already taken; workbook_add_worksheet reports failure just by a
    // null pointer.
    const lxw_error invalid = Xlsx().workbook_validate_sheet_name(workbook_, name.c_str());
    if (invalid != LXW_NO_ERROR)
        throw WorkbookFailure("Could not add the worksheet " + name + ": " + Xlsx().lxw_strerror(invalid));
    lxw_worksheet* sheet = Xlsx().workbook_add_worksheet(workbook_, name.c_str());
    if (!sheet) throw WorkbookFailure("Could not add the worksheet " + name);
    return sheet;
}

lxw_worksheet* Workbook::NameFirstWorksheet(const std::string& name) {
    if (hasFirstSheet_) throw std::logic_error("the first worksheet is named once, before others");
    lxw_worksheet* sheet = CreateWorksheet(name);
    // Set after CreateWorksheet has returned: a refused name throws and leaves the workbook still
    // without a first sheet.
    hasFirstSheet_ = true;
    return sheet;
}

lxw_worksheet* Workbook::AddWorksheet(const std::string& name) {
    // Worksheets keep the order in which they are created. AddWorksheet("Query 2") on an empty
    // workbook therefore yields Sheet1 followed by Query 2.
    if (!hasFirstSheet_) NameFirstWorksheet(kInitialSheetName);
    return CreateWorksheet(name);
}

void Workbook::SetRightToLeft(lxw_worksheet* sheet) {
    Xlsx().worksheet_right_to_left(sheet);
}

// Returns one shared format per distinct look, since the library adds a new format at each request
// and this is called for each cell. The lookup compares CellLook::Key(), so a field added to
// CellLook must be added there too, or cells with different looks would share a format. A format
// must not be changed once it is in the map, as earlier cells point to it.
lxw_format* Workbook::FormatFor(const CellLook& look) {
    if (auto found = formats_.find(look); found != formats_.end()) return found->second;
    lxw_format* format = Xlsx().workbook_add_format(workbook_);
    if (look.Bold) Xlsx().format_set_bold(format);
    if (look.Italic) Xlsx().format_set_italic(format);
    if (!look.FontName.empty()) Xlsx().format_set_font_name(format, look.FontName.c_str());
    if (look.FontSize > 0) Xlsx().format_set_font_size(format, look.FontSize);
    // Set without a condition: a FontColor of 0 means black, not a missing colour, and ColorOf
    // passes it on as such.
    Xlsx().format_set_font_color(format, ColorOf(look.FontColor));
    if (look.FillColor) {
        // A background colour shows as a plain fill under the solid pattern, so both are set
        // together.
        Xlsx().format_set_pattern(format, LXW_PATTERN_SOLID);
        Xlsx().format_set_bg_color(format, ColorOf(*look.FillColor));
    }
    if (!look.NumberFormat.empty()) Xlsx().format_set_num_format(format, look.NumberFormat.c_str());
    formats_.emplace(look, format);
    return format;
}

void Workbook::WriteText(lxw_worksheet* sheet, std::uint32_t row, std::uint16_t column,
                         std::string_view text, const CellLook& look) {
    const std::string where = "row " + std::to_string(row) + ", column " + std::to_string(column);
    // The library takes a C string, so a NUL inside the text would silently cut it short; it is
    // refused instead, as are bytes that would spoil the XML.
    if (!IsValidUtf8(text)) throw WorkbookFailure("The text of " + where + " is not valid UTF-8");
    if (text.find('\0') != std::string_view::npos)
        throw WorkbookFailure("The text of " + where + " holds a NUL character");
    const std::string value(text);
    // Row 1, column 1 becomes 0, 0. A row of 0 would wrap to 4294967295, which the library refuses
    // as out of range, like a row above the one being written. Empty text becomes a blank cell
    // that keeps its format, and text beyond the 32,767 characters of a cell is an error.
    const lxw_error error = Xlsx().worksheet_write_string(
        sheet, row - 1, static_cast<lxw_col_t>(column - 1), value.c_str(), FormatFor(look));
    if (error != LXW_NO_ERROR)
        throw WorkbookFailure("Could not write " + where + ": " + Xlsx().lxw_strerror(error));
}

void Workbook::WriteNumber(lxw_worksheet* sheet, std::uint32_t row, std::uint16_t column, double value,
                           const CellLook& look) {
    const lxw_error error = Xlsx().worksheet_write_number(sheet, row - 1, static_cast<lxw_col_t>(column - 1), value,
                                                          FormatFor(look));
    if (error != LXW_NO_ERROR)
        throw WorkbookFailure("Could not write row " + std::to_string(row) + ", column " + std::to_string(column) +
                              ": " + Xlsx().lxw_strerror(error));
}

void Workbook::WriteDateTime(lxw_worksheet* sheet, std::uint32_t row, std::uint16_t column,
                             const SheetDateTime& value, const CellLook& look) {
    // Filled by position, so the order must stay that of lxw_datetime. The cell stores a day
    // count: 2024-01-01 is 45292, and shows as that number if the look has no date format.
    lxw_datetime when{value.Year, value.Month, value.Day, value.Hour, value.Minute, value.Second};
    const lxw_error error = Xlsx().worksheet_write_datetime(sheet, row - 1, static_cast<lxw_col_t>(column - 1), &when,
                                                            FormatFor(look));
    if (error != LXW_NO_ERROR)
        throw WorkbookFailure("Could not write row " + std::to_string(row) + ", column " + std::to_string(column) +
                              ": " + Xlsx().lxw_strerror(error));
}

void Workbook::SetColumnWidth(lxw_worksheet* sheet, std::uint16_t column, double width) {
    const auto index = static_cast<lxw_col_t>(column - 1);
    // The call takes a first and a last column; the same index twice sizes one. The null format
    // leaves the column without a default look.
    const lxw_error error = Xlsx().worksheet_set_column(sheet, index, index, width, nullptr);
    if (error != LXW_NO_ERROR)
        throw WorkbookFailure("Could not size column " + std::to_string(column) + ": " + Xlsx().lxw_strerror(error));
}

namespace {

std::uint8_t NativeChartType(ChartType type) {
    switch (type) {
        case ChartType::Bar: return LXW_CHART_BAR;
        case ChartType::Column: return LXW_CHART_COLUMN;
        case ChartType::Line: return LXW_CHART_LINE;
        case ChartType::Area: return LXW_CHART_AREA;
        case ChartType::Pie: return LXW_CHART_PIE;
    }
    // Reached by a value outside the enumerators. The switch has no default, so compilers can warn
    // when a new chart type is not handled.
    return LXW_CHART_COLUMN;
}

// libxlsxwriter's default chart, which the scales stretch.
constexpr double kNativeChartWidth = 480;
constexpr double kNativeChartHeight = 288;

}  // namespace

// The series hold references to cells of the named worksheet, not copies of values, so the rows
// and columns must match where the cells were written.
void Workbook::AddChart(lxw_worksheet* sheet, const SheetChart& placed) {
    lxw_chart* chart = Xlsx().workbook_add_chart(workbook_, NativeChartType(placed.Type));
    if (!chart) throw WorkbookFailure("Could not add a chart to the worksheet " + placed.SheetName);
    const char* name = placed.SheetName.c_str();
    for (const SheetChart::Series& values : placed.Values) {
        lxw_chart_series* series = Xlsx().chart_add_series(chart, nullptr, nullptr);
        if (!series) throw WorkbookFailure("Could not add a chart series to the worksheet " + placed.SheetName);
        // Both ranges include their last row and cover the same rows, pairing each value with its
        // category. FirstRow 4, LastRow 13 and column 1 give indices 3 to 12 in column 0, which is
        // A4:A13.
        Xlsx().chart_series_set_categories(series, name, placed.FirstRow - 1, static_cast<lxw_col_t>(placed.CategoryColumn - 1),
                                           placed.LastRow - 1, static_cast<lxw_col_t>(placed.CategoryColumn - 1));
        Xlsx().chart_series_set_values(series, name, placed.FirstRow - 1, static_cast<lxw_col_t>(values.Column - 1),
                                       placed.LastRow - 1, static_cast<lxw_col_t>(values.Column - 1));
        // With a header row the name is a reference and follows edits to that cell; without one it
        // is fixed text.
        if (values.NameRow > 0)
            Xlsx().chart_series_set_name_range(series, name, values.NameRow - 1,
                                               static_cast<lxw_col_t>(values.Column - 1));
        else
            Xlsx().chart_series_set_name(series, values.Name.c_str());
    }
    if (!placed.Title.empty()) Xlsx().chart_title_set_name(chart, placed.Title.c_str());
    // One series needs no key, but a pie's slices do.
    if (placed.Values.size() < 2 && placed.Type != ChartType::Pie)
        Xlsx().chart_legend_set_position(chart, LXW_CHART_LEGEND_NONE);
    lxw_chart_options options{};
    // The native sizes are doubles, so the division keeps fractions: a width of 720 gives 720 /
    // 480 = 1.5.
    options.x_scale = placed.Width / kNativeChartWidth;
    options.y_scale = placed.Height / kNativeChartHeight;
    const lxw_error error = Xlsx().worksheet_insert_chart_opt(sheet, placed.AnchorRow - 1,
                                                              static_cast<lxw_col_t>(placed.AnchorColumn - 1), chart,
                                                              &options);
    if (error != LXW_NO_ERROR)
        throw WorkbookFailure("Could not place the chart on the worksheet " + placed.SheetName + ": " +
                              Xlsx().lxw_strerror(error));
}

void Workbook::Close() {
    if (closed_) return;
    // A workbook file needs at least one worksheet. This has to precede closed_, because
    // CreateWorksheet refuses a closed workbook.
    if (!hasFirstSheet_) NameFirstWorksheet(kInitialSheetName);
    closed_ = true;  // workbook_close frees the workbook whatever it returns
    const lxw_error error = Xlsx().workbook_close(workbook_);
    workbook_ = nullptr;
    if (error != LXW_NO_ERROR)
        throw WorkbookFailure(std::string("Could not write the workbook: ") + Xlsx().lxw_strerror(error));
}

void Workbook::SaveAs(const fs::path& path) {
    // The file in the private folder is complete only after workbook_close, so closing comes
    // before the copy. No cell or sheet can be added afterwards.
    Close();
    // Copied under a temporary name beside the target, then linked to it:
    // the target appears complete or not at all, and is never replaced.
    const fs::path partial = path.string() + ".partial";
    std::error_code ec;
    // The temporary folder may lie on another file system, where a hard link would fail; the copy
    // beside the target makes the link possible. A leftover partial file is overwritten.
    fs::copy_file(folder_ / kFileName, partial, fs::copy_options::overwrite_existing, ec);
    // link fails with EEXIST when the target exists, where rename would replace it. It is skipped
    // after a failed copy, so ec keeps the first error.
    if (!ec && ::link(partial.c_str(), path.c_str()) != 0)
        ec.assign(errno, std::generic_category());
    // Removed on success and failure alike: after a link the target is a second name of the same
    // data and stays. A separate error code keeps ec intact for the throw below.
    std::error_code ignored;
    fs::remove(partial, ignored);
    if (ec) throw std::system_error(ec, "Could not save the workbook as " + path.string());
}

}  // namespace pellora
