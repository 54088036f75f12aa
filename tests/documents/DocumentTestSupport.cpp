/*
 * Builds the input of the document tests and runs outside programs on their output. Failures of
 * the helpers' own work, such as bad XML or a command that can't start, are thrown, so a test
 * stops there instead of comparing empty results.
 */
#include "DocumentTestSupport.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace pellora::test {

RowSet MakeRows(const std::vector<ColumnSpec>& columns,
                const std::vector<std::vector<std::optional<std::string>>>& rows) {
    RowSet rs;
    for (const ColumnSpec& wanted : columns) {
        Column column;
        column.Name = wanted.Name;
        column.Kind = wanted.Kind;
        rs.AddColumn(column);
    }
    for (const auto& row : rows) {
        for (const auto& value : row) {
            // An absent value is stored as NULL, which keeps it distinct from an empty text.
            if (value)
                rs.AppendValue(*value);
            else
                rs.AppendNull();
        }
        rs.EndRow();
    }
    return rs;
}

pugi::xml_document ParseXml(const std::string& text) {
    pugi::xml_document document;
    if (!document.load_string(text.c_str())) throw std::runtime_error("bad test XML: " + text);
    return document;
}

CommandResult RunCommand(const std::string& commandLine) {
    struct PipeCloser {
        void operator()(FILE* pipe) const { pclose(pipe); }
    };
    CommandResult result;
    // The redirection covers the last command of the line, so its errors land in Output too.
    FILE* raw = popen((commandLine + " 2>&1").c_str(), "r");
    if (!raw) throw std::runtime_error("could not run " + commandLine);
    std::unique_ptr<FILE, PipeCloser> pipe(raw);
    std::array<char, 4096> buffer{};
    std::size_t read;
    while ((read = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
        result.Output.append(buffer.data(), read);
    // release() gives up ownership before the explicit close, which is needed for the exit status;
    // otherwise the deleter would close the pipe a second time.
    const int status = pclose(pipe.release());
    // A command ended by a signal has no exit code and reports -1.
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string ShellQuote(const std::filesystem::path& path) {
    std::string quoted = "'";
    // A quote can't be escaped inside single quotes, so it closes them, adds an escaped quote and
    // reopens: a'b becomes 'a'\''b'.
    for (char c : path.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::size_t CountOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    // The search resumes behind each match, so overlaps aren't counted: "aa" occurs once in "aaa".
    // An empty needle would never advance.
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

std::tm FixedTime() {
    std::tm time{};
    time.tm_year = 2024 - 1900;
    time.tm_mon = 2;
    time.tm_mday = 7;
    time.tm_hour = 14;
    time.tm_min = 5;
    time.tm_sec = 9;
    time.tm_wday = 4;
    return time;
}

std::unique_ptr<PDFDoc> MakeDoc(const std::string& xml) {
    auto doc = std::make_unique<PDFDoc>(FixedTime);
    doc->LoadPDFDefinition(ParseXml(xml));
    return doc;
}

}  // namespace pellora::test
