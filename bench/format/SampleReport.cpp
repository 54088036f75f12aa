// Writes a sample HTML report (two result tables and a two-message queue
// digest) styled by an installation's stylesheet, to look at the stylesheet
// in a browser: format_sample INSTALL_FOLDER > report.html
#include "server/format/BodyContent.h"
#include "server/format/HTMLGrid.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

using pellora::ColumnKind;
using pellora::RowSet;

// The values cover the cases a stylesheet and the encoder meet: markup characters, non-ASCII
// letters, an empty note and one of blanks only.
RowSet Sales() {
    RowSet rows;
    rows.AddColumn({"Region", ColumnKind::Text});
    rows.AddColumn({"Orders", ColumnKind::Integer});
    rows.AddColumn({"Revenue", ColumnKind::Decimal});
    rows.AddColumn({"Top customer", ColumnKind::Text});
    rows.AddColumn({"Note", ColumnKind::Text});
    // The inner dimension must equal the number of columns added above, since each inner array
    // becomes one row.
    const char* const data[][5] = {
        {"North", "1204", "184230.50", "Fjord Supplies AS", "On target"},
        {"South", "987", "142118.00", "Sol & Mar Ltda.", ""},
        {"East", "1532", "230961.75", "Łódź Steelworks", "Best quarter <so far>"},
        {"West", "644", "90412.10", "Pacific Crate Co.", "Two large orders moved to Q3"},
        {"Central", "1101", "158007.00", "Zürich Instruments", "   "},
    };
    for (const auto& row : data) {
        for (const char* value : row) rows.AppendValue(value);
        rows.EndRow();
    }
    return rows;
}

// Unlike in Sales, a cell here can be nullptr, which stands for a database NULL; the stock count
// of B-031 is one.
RowSet Stock() {
    RowSet rows;
    rows.AddColumn({"SKU", ColumnKind::Text});
    rows.AddColumn({"Item", ColumnKind::Text});
    rows.AddColumn({"In stock", ColumnKind::Integer});
    rows.AddColumn({"Reorder", ColumnKind::Boolean});
    const char* const data[][4] = {
        {"A-100", "Pallet wrap", "42", "0"},
        {"A-215", "Corner boards", "7", "1"},
        {"B-031", "Strapping kit", nullptr, "1"},
    };
    for (const auto& row : data) {
        for (const char* value : row) {
            // The null test has to come first, as a null pointer is not a valid C string.
            if (value) rows.AppendValue(value);
            else rows.AppendNull();
        }
        rows.EndRow();
    }
    return rows;
}

// Builds each message as a heading followed by its grid, then joins the second message to the
// first. JoinContent leaves its result in its first argument, so the order of the calls is the
// order on the page.
std::string Body(const pellora::InstallFolder& home) {
    // Both grids are handed this same list.
    std::vector<std::string> images;
    RowSet sales = Sales();
    RowSet stock = Stock();
    const pellora::MetaDataRow salesMeta{"Quarterly sales by region", "Figures in EUR, closed orders only.",
                                         "Source: order ledger, refreshed nightly."};
    const pellora::MetaDataRow stockMeta{"Low stock", "", ""};
    std::string first = "<b><span class=qsubject>Quarterly sales</span></b><br><span class=qdate>2024-07-01 06:00</span>";
    pellora::JoinContent(first, pellora::GetHTMLGrid(sales, false, images, false, 1, "", 1, &salesMeta, home), pellora::ResultFormat::Html);
    std::string second = "<br><hr class=qmsg><br><b><span class=qsubject>Stock check</span></b><br>"
                         "<span class=qdate>2024-07-01 07:30</span>";
    // The number before the metadata is 2 here and 1 for the sales grid, following the order of
    // the tables.
    pellora::JoinContent(second, pellora::GetHTMLGrid(stock, false, images, false, 1, "", 2, &stockMeta, home), pellora::ResultFormat::Html);
    std::string body = first;
    pellora::JoinContent(body, second, pellora::ResultFormat::Html);
    return body;
}

}  // namespace

int main(int argc, char** argv) {
    // The usage text goes to stderr, so a redirected report file does not receive it.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s INSTALL_FOLDER\n", argv[0]);
        return 2;
    }
    const pellora::InstallFolder home(argv[1]);
    // The wrapper is in place before the stylesheet is attached, because AttachStylesheet works on
    // the whole fragment in place.
    std::string html = "<div class='PLRContent'>" + Body(home) + "</div>";
    pellora::AttachStylesheet(html, "", "SAMPLE", home);
    // A file opened from disk has no HTTP header to name its encoding, so the meta element must do
    // it for letters such as those in "Łódź".
    std::cout << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body>\n" << html << "\n</body></html>\n";
    return 0;
}
