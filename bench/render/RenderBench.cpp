// One query run by MSSQL::ExecSQL and rendered into the text grid, separated values or
// the HTML grid and written to a file: the whole path from query to finished
// output, timed from outside by bench/run so that it compares with psql and
// the sqlite3 shell doing the same job as separate processes.
//   render_bench sqlite FILE            FORMAT OUT QUERY
//   render_bench odbc   DRIVER@HOST:PORT FORMAT OUT QUERY   (login postgres)
//   render_bench postgresql HOST:PORT   FORMAT OUT QUERY   (libpq, login postgres)
// FORMAT is text, csv (the text grid with Separator ",") or html; or
// csv-attachment or html-attachment: the results attachment of a mailed
// request (UTF-16 with a byte-order mark), written as the rows arrive. The
// body formats go as a mail body does: separated values and HTML written as
// the rows arrive into the body's pieces (spooled to Temp past their limit),
// which are then written to OUT.
#include "server/query/MSSQL.h"
#include "server/render/ResultRenderer.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using pellora::ClientSettings;

struct Options {
    std::string Backend;
    std::string Source;
    std::string Format;
    std::string Out;
    std::string Query;
};

ClientSettings SettingsFor(const Options& options) {
    ClientSettings settings;
    // The benchmark result is far above the daemon's default budget.
    settings.MaxResultBytes = 0;
    // The HTML grid writes long binary cells as image files below the install
    // folder; they go beside the output, which bench/run throws away.
    settings.InstallRoot = std::filesystem::absolute(options.Out).parent_path();
    if (options.Backend == "sqlite" || options.Backend == pellora::kPostgresDriver) {
        settings.Driver = options.Backend;
        settings.DataSource = options.Source;
        return settings;
    }
    const std::size_t at = options.Source.rfind('@');
    if (options.Backend != "odbc" || at == std::string::npos)
        throw std::invalid_argument("backend must be sqlite FILE, postgresql HOST:PORT or odbc DRIVER@HOST:PORT");
    settings.Driver = options.Source.substr(0, at);
    settings.DataSource = options.Source.substr(at + 1);
    return settings;
}

constexpr const char* kGuid = "{00000000-0000-0000-0000-000000000000}";

int Render(const Options& options) {
    pellora::MSSQL sql(SettingsFor(options));
    sql.SetSqlConnection("bench", "postgres", "");
    const bool attachment = options.Format.ends_with("-attachment");
    const std::string format = attachment ? options.Format.substr(0, options.Format.find('-')) : options.Format;
    const bool csv = format == "csv";
    std::vector<std::string> inlineImages;
    pellora::RenderOptions render;
    render.Format = pellora::ParseResultFormat(csv ? "text" : format);
    render.Separator = csv ? "," : "";
    render.AttachResults = attachment;
    render.GUID = kGuid;
    render.Home = pellora::InstallFolder(SettingsFor(options).InstallRoot);
    std::optional<pellora::AttachmentStream> stream;
    if (attachment) {
        stream.emplace(render.Home, kGuid, render.Format, false);
        if (!csv) stream->SetFrame("<div class='PLRContent'>", "</div>");
        render.Stream = &*stream;
    }
    if (!attachment) render.BodySpoolFolder = render.Home.Locate("Temp");
    pellora::ResultRenderer renderer(std::move(render), inlineImages);
    const bool ok = sql.ExecSQL(options.Query, {"", "", 0, false}, renderer);
    if (!ok || renderer.Resultsets().empty()) {
        std::cerr << "ExecSQL failed: " << sql.ErrorNumber() << " " << sql.ErrorDescription() << "\n"
                  << sql.ErrorDetails() << "\n";
        return 1;
    }
    if (stream) {
        std::filesystem::rename(stream->Commit(csv ? "Results.csv" : "Results.html"), options.Out);
        return 0;
    }
    pellora::TextPieces body;
    for (pellora::Resultset& result : renderer.TakeResultsets()) {
        body.Append(pellora::SpooledText::Held(std::move(result.Output)));
        body.Append(result.Spooled);
    }
    std::ofstream out(options.Out, std::ios::binary | std::ios::trunc);
    body.WriteTo([&out](std::string_view piece) { out.write(piece.data(), static_cast<std::streamsize>(piece.size())); });
    out.close();
    if (!out) {
        std::cerr << "cannot write " << options.Out << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: render_bench sqlite|postgresql|odbc SOURCE text|csv|html|csv-attachment|html-attachment OUT QUERY\n";
        return 2;
    }
    try {
        return Render({argv[1], argv[2], argv[3], argv[4], argv[5]});
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << "\n";
        return 1;
    }
}
