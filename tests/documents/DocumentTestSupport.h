// Helpers of the document writer tests: row sets from literal tables,
// definitions from XML text, and the real readers (qpdf, poppler, LibreOffice,
// openpyxl) run on the files the writers produce.
#pragma once

#include "server/documents/PDFDoc.h"
#include "support/CaughtError.h"

#include <ctime>
#include <memory>

#include <filesystem>
#include <functional>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "common/Error.h"
#include "server/results/RowSet.h"

namespace pellora::test {

struct ColumnSpec {
    std::string Name;
    ColumnKind Kind = ColumnKind::Text;
};

// Rows of optional texts: none is NULL. Binary columns take their bytes as given.
RowSet MakeRows(const std::vector<ColumnSpec>& columns,
                const std::vector<std::vector<std::optional<std::string>>>& rows);

pugi::xml_document ParseXml(const std::string& text);

struct CommandResult {
    int ExitCode = -1;
    std::string Output;  // standard output and standard error together
};

// Runs a shell command line built from trusted test text.
CommandResult RunCommand(const std::string& commandLine);

// Single-quotes a path for the shell.
std::string ShellQuote(const std::filesystem::path& path);


// Occurrences of `needle` in `text`.
std::size_t CountOf(const std::string& text, const std::string& needle);

// Thursday 7 March 2024, 14:05:09: the clock of documents whose dates tests compare.
std::tm FixedTime();

// A PDF document on that clock with the definition `xml`.
std::unique_ptr<PDFDoc> MakeDoc(const std::string& xml);

}  // namespace pellora::test
