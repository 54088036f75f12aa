#include "server/documents/Workbook.h"

#include <unistd.h>
#include <xlsxwriter.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "common/Error.h"
#include "common/TextFile.h"
#include "server/documents/DocumentErrors.h"

namespace fs = std::filesystem;

namespace pellora {
namespace {

constexpr const char* kFileName = "workbook.xlsx";

PelloraError WorkbookFailure(const std::string& description) {
    return PelloraError(kErrorWorkbook, ServerSource("Utilities", "WriteWorksheet"), description);
}

// libxlsxwriter reads 0 as "no colour"; black has its own value.
lxw_color_t ColorOf(std::uint32_t rgb) {
    return rgb == 0 ? static_cast<lxw_color_t>(LXW_COLOR_BLACK) : rgb;
}

fs::path MakePrivateFolder() {
    std::string pattern = (fs::temp_directory_path() / "pellora-workbook-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return pattern;
}

}  // namespace

Workbook::Workbook() : folder_(MakePrivateFolder()), tmpdir_(folder_.string()) {
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = tmpdir_.data();
    workbook_ = workbook_new_opt((folder_ / kFileName).c_str(), &options);
    if (!workbook_) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
        throw WorkbookFailure("Could not create the workbook");
    }
}

Workbook::~Workbook() {
    if (!closed_) lxw_workbook_free(workbook_);
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

lxw_worksheet* Workbook::CreateWorksheet(const std::string& name) {
    if (closed_) throw std::logic_error("worksheet added to a saved workbook");
    const lxw_error invalid = workbook_validate_sheet_name(workbook_, name.c_str());
    if (invalid != LXW_NO_ERROR)
        throw WorkbookFailure("Could not add the worksheet " + name + ": " + lxw_strerror(invalid));
    lxw_worksheet* sheet = workbook_add_worksheet(workbook_, name.c_str());
    if (!sheet) throw WorkbookFailure("Could not add the worksheet " + name);
    return sheet;
}

lxw_worksheet* Workbook::NameFirstWorksheet(const std::string& name) {
    if (hasFirstSheet_) throw std::logic_error("the first worksheet is named once, before others");
    lxw_worksheet* sheet = CreateWorksheet(name);
    hasFirstSheet_ = true;
    return sheet;
}

lxw_worksheet* Workbook::AddWorksheet(const std::string& name) {
    if (!hasFirstSheet_) NameFirstWorksheet(kInitialSheetName);
    return CreateWorksheet(name);
}

void Workbook::SetRightToLeft(lxw_worksheet* sheet) {
    worksheet_right_to_left(sheet);
}

lxw_format* Workbook::FormatFor(const CellLook& look) {
    if (auto found = formats_.find(look); found != formats_.end()) return found->second;
    lxw_format* format = workbook_add_format(workbook_);
    if (look.Bold) format_set_bold(format);
    if (look.Italic) format_set_italic(format);
    if (!look.FontName.empty()) format_set_font_name(format, look.FontName.c_str());
    if (look.FontSize > 0) format_set_font_size(format, look.FontSize);
    format_set_font_color(format, ColorOf(look.FontColor));
    if (look.FillColor) {
        format_set_pattern(format, LXW_PATTERN_SOLID);
        format_set_bg_color(format, ColorOf(*look.FillColor));
    }
    formats_.emplace(look, format);
    return format;
}

void Workbook::WriteText(lxw_worksheet* sheet, std::uint32_t row, std::uint16_t column,
                         std::string_view text, const CellLook& look) {
    const std::string where = "row " + std::to_string(row) + ", column " + std::to_string(column);
    if (!IsValidUtf8(text)) throw WorkbookFailure("The text of " + where + " is not valid UTF-8");
    if (text.find('\0') != std::string_view::npos)
        throw WorkbookFailure("The text of " + where + " holds a NUL character");
    const std::string value(text);
    const lxw_error error = worksheet_write_string(
        sheet, row - 1, static_cast<lxw_col_t>(column - 1), value.c_str(), FormatFor(look));
    if (error != LXW_NO_ERROR)
        throw WorkbookFailure("Could not write " + where + ": " + lxw_strerror(error));
}

void Workbook::Close() {
    if (closed_) return;
    if (!hasFirstSheet_) NameFirstWorksheet(kInitialSheetName);
    closed_ = true;  // workbook_close frees the workbook whatever it returns
    const lxw_error error = workbook_close(workbook_);
    workbook_ = nullptr;
    if (error != LXW_NO_ERROR)
        throw WorkbookFailure(std::string("Could not write the workbook: ") + lxw_strerror(error));
}

void Workbook::SaveAs(const fs::path& path) {
    Close();
    // Copied under a temporary name beside the target, then linked to it:
    // the target appears complete or not at all, and is never replaced.
    const fs::path partial = path.string() + ".partial";
    std::error_code ec;
    fs::copy_file(folder_ / kFileName, partial, fs::copy_options::overwrite_existing, ec);
    if (!ec && ::link(partial.c_str(), path.c_str()) != 0)
        ec.assign(errno, std::generic_category());
    std::error_code ignored;
    fs::remove(partial, ignored);
    if (ec) throw std::system_error(ec, "Could not save the workbook as " + path.string());
}

}  // namespace pellora
