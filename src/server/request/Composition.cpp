/*
 * Builds the mail's body, attachment text and file list from the caller's message and the batch's
 * results. The steps depend on their order: StartComposition splits off the attachment block,
 * EmbedCallerDirectives works on the caller's text alone, PlaceResults fills in or appends the
 * results, StyleComposition wraps the finished text, and AttachFiles writes the results file and
 * settles the list. They share one Composition, and later steps also write the chosen stylesheet
 * and attachment list back into the request. Text that grows by results is measured against the
 * output budget.
 */
#include "server/request/Composition.h"

#include "common/Error.h"
#include "server/format/BodyContent.h"
#include "server/format/FileNames.h"
#include "server/format/TempFiles.h"
#include "server/format/ZipArchive.h"
#include "server/request/AttachmentAllowList.h"
#include "server/request/BodyPieces.h"
#include "server/request/ContentStage.h"
#include "server/request/RequestErrors.h"
#include "server/request/RequestText.h"
#include "server/results/MetaData.h"
#include "server/settings/Definitions.h"

#include <algorithm>

namespace pellora {
namespace {

constexpr const char* kAttachmentStart = "<Attachment>";
constexpr const char* kAttachmentEnd = "</Attachment>";
constexpr const char* kContentDivision = "<div class='PLRContent'>";

// A placeholder written many times over would multiply its result: the size
// the text would reach is checked before anything grows.
void ReplaceWithin(std::string& text, const std::string& placeholder, const std::string& replacement,
                   const OutputBudget& budget) {
    std::uint64_t count = 0;
    for (std::size_t at = FindIgnoreCase(text, placeholder); at != std::string::npos;
         at = FindIgnoreCase(text, placeholder, at + placeholder.size()))
        ++count;
    // A text of 100 characters with three 8-character placeholders and a replacement of 1000 would
    // reach 100 - 24 + 3000 = 3076. Subtracting first cannot go below zero, because the counted
    // matches never overlap.
    budget.CheckSize(text.size() - count * placeholder.size() + count * replacement.size());
    ReplaceAllIgnoreCase(text, placeholder, replacement);
}

void JoinWithin(std::string& text, const std::string& piece, ResultFormat format, const OutputBudget& budget) {
    JoinContent(text, piece, format);
    // Checking after the join is enough here, since one join adds the piece only once.
    budget.CheckSize(text.size());
}

void ReplaceWithin(TextPieces& body, const std::string& placeholder, const TextPieces& replacement,
                   const OutputBudget& budget) {
    const std::uint64_t count = CountPlaceholder(body, placeholder);
    // The sizes come from the pieces themselves, so a spooled result is measured without being
    // read into a string.
    budget.CheckSize(body.Size() - count * placeholder.size() + count * replacement.Size());
    ReplacePlaceholder(body, placeholder, replacement);
}

void JoinWithin(TextPieces& body, const TextPieces& piece, ResultFormat format, const OutputBudget& budget) {
    JoinPieces(body, piece, format);
    budget.CheckSize(body.Size());
}

// The text of a result that goes whole into the attachment text.
std::string WholeOutput(const Resultset& result) { return result.Spooled ? ResultPiece(result).Whole() : result.Output; }

// Puts result `h` into the attachment text or the body: in place of its
// placeholder, or appended.
void PlaceResult(const ResolvedRequest& request, int h, const Resultset& result, const OutputBudget& budget,
                 Composition& composition, RequestTrail& trail) {
    const SendMailArguments& a = request.Arguments;
    trail.Step = "Query " + std::to_string(h);
    // Set before the early return below, so rows of the merge result and of workbook or RTF
    // results count too.
    if (result.Rows() > 0) composition.HasRows = true;
    const ResultFormat grid = request.GridFormat();
    // Workbook and RTF results live in the batch's one document, and the merge result is never
    // formatted, so none of them has text to place.
    if (grid == ResultFormat::Xls || grid == ResultFormat::Doc || h == a.MergeFromQuery) return;
    // Results are numbered from 1. The closing brace keeps "{Query1}" from matching within
    // "{Query10}".
    const std::string placeholder = "{Query" + std::to_string(h) + "}";
    const std::string echoLine = "(Rows Affected: " + std::to_string(result.Rows()) + ")";
    if (a.AttachResults) {
        if (ContainsIgnoreCase(composition.AttachmentText, placeholder))
            ReplaceWithin(composition.AttachmentText, placeholder, WholeOutput(result), budget);
        else
            JoinWithin(composition.AttachmentText, WholeOutput(result), request.AttachmentFormat, budget);
        // The row count goes into the body, not into the attachment that holds the result.
        if (request.AttachmentFormat != ResultFormat::Pdf && a.EchoError)
            JoinPieces(composition.Body, TextPieces(echoLine), request.MessageFormat);
        return;
    }
    trail.Step = "Merge " + std::to_string(h);
    TextPieces piece = ResultPiece(result);
    if (CountPlaceholder(composition.Body, placeholder) > 0) {
        // Joined to the piece rather than to the body, so the count stands beside the result
        // wherever the placeholder occurs and is part of the size checked next.
        if (a.EchoError) JoinPieces(piece, TextPieces(echoLine), request.MessageFormat);
        ReplaceWithin(composition.Body, placeholder, piece, budget);
        return;
    }
    JoinWithin(composition.Body, piece, request.MessageFormat, budget);
    // An appended result is already the end of the body, so its count can simply follow it.
    if (a.EchoError) JoinPieces(composition.Body, TextPieces(echoLine), request.MessageFormat);
}

// The "<Attachment>" block of the body becomes the attachment text.
void ExtractAttachmentBlock(const ResolvedRequest& request, std::string& body, Composition& composition,
                            RequestTrail& trail) {
    trail.Step = "Process Query";
    composition.AttachmentText = ExtractBetween(kAttachmentStart, body, kAttachmentEnd);
    if (!composition.AttachmentText.empty()) {
        if (request.AttachmentFormat == ResultFormat::Pdf)
            throw PelloraError(kErrorAttachmentTagWithPdf, MessageSource(),
                               "<Attachment> tag cannnot be used when the attachment is in the PDF format.");
        // Takes the block out of the body so that its text is not mailed twice. An identical
        // second block goes as well.
        ReplaceAllIgnoreCase(body, kAttachmentStart + composition.AttachmentText + kAttachmentEnd, "");
    }
}

// Returns only when NoOutput is set; otherwise it throws the database's own error number and
// source. StartComposition therefore calls it to end the request, PlaceResults to leave the error
// text in the body.
void PlaceFailure(const ResolvedRequest& request, Composition& composition) {
    const MSSQL& sql = *request.Database;
    if (request.Arguments.EchoError)
        JoinPieces(composition.Body, TextPieces(sql.ErrorDescription()), request.MessageFormat);
    if (!request.Arguments.NoOutput)
        throw PelloraError(sql.ErrorNumber(), sql.ErrorSource(), sql.ErrorDescription() + "\r\n" + sql.ErrorDetails());
}

// Every file the caller named, before anything reads it. The entry that
// names the results attachment only lends its file name.
void CheckCallerFiles(const InstallFolder& home, const ResolvedRequest& request, const INIFile& settings,
                      std::vector<std::string>& list, RequestTrail& trail) {
    // With AttachResults, entry 0 is the name for the results file and is not checked here;
    // AttachFiles cuts it down to a bare file name before use.
    const std::size_t first = request.Arguments.AttachResults ? 1 : 0;
    if (list.size() <= first) return;
    trail.Step = "Check Attachments";
    // Built only when there is a file to check, since its constructor looks through folders on
    // disk.
    const AttachmentAllowList allowList(home, settings.GetSetting(kAllowedAttachmentFoldersKey));
    // The entry is replaced by the resolved path, so zipping and mailing use the very path that
    // was checked. Empty entries, as "a.txt;" leaves, are passed over.
    for (std::size_t i = first; i < list.size(); ++i)
        if (!list[i].empty()) list[i] = allowList.Check(list[i], MessageSource());
}

void Zip(const InstallFolder& home, const ResolvedRequest& request, std::vector<std::string>& list,
         RequestTrail& trail) {
    trail.Step = "Zip";
    const ZipSettings zip = ReadZipSettings(GetDef(home, request.Arguments.ZipDefinition, "ZIP"));
    std::vector<std::string> archives;
    for (std::size_t k = 0; k < list.size(); ++k) {
        trail.Step = "Zip File " + std::to_string(k);
        if (list[k].empty()) continue;  // "a.txt;" names one file
        // A name in the definition puts all files under one archive name; without it each archive
        // is named after its file.
        const std::string baseName = zip.Name.empty() ? BaseNameOf(list[k]) : zip.Name;
        const std::string path =
            AddToZip(home, list[k], baseName, zip.Extension, zip.Password, trail.Guid, zip.Encryption);
        // Files of one base name (report.txt, report.csv) share an archive, attached once.
        if (std::find(archives.begin(), archives.end(), path) == archives.end()) archives.push_back(path);
    }
    // When every entry was empty there is no archive, and the list stays as it was.
    if (!archives.empty()) list = std::move(archives);
}

bool StreamedText(const std::optional<BatchResults>& batch) {
    return batch && batch->Ran && batch->Stream && batch->Stream->HasText();
}

}  // namespace

Composition StartComposition(const ResolvedRequest& request, const std::optional<BatchResults>& batch,
                             RequestTrail& trail) {
    Composition composition;
    std::string body = request.Arguments.Message;
    // Without a batch, or after a failed one, the block stays in the body, as there are no results
    // to fill it with.
    if (batch && batch->Ran) ExtractAttachmentBlock(request, body, composition, trail);
    composition.Body = TextPieces(std::move(body));
    // This call always throws, so a failed batch gets past this point only with NoOutput.
    if (batch && !batch->Ran && !request.Arguments.NoOutput) PlaceFailure(request, composition);
    return composition;
}

void EmbedCallerDirectives(const InstallFolder& home, ResolvedRequest& request, const INIFile& settings,
                           Composition& composition, RequestTrail& trail) {
    if (request.MessageFormat != ResultFormat::Html) return;
    trail.Step = "Message HTML,CSS";
    // Only the caller's text is there yet.
    std::string body = composition.Body.Whole();
    // Runs before any result is placed, so directives are looked for in the caller's text and
    // never in data the query returned.
    EmbedDirectives(home, settings, request, body, trail);
    composition.Body = TextPieces(std::move(body));
}

void PlaceResults(const ResolvedRequest& request, const std::optional<BatchResults>& batch,
                  Composition& composition, RequestTrail& trail) {
    if (!batch) return;
    if (!batch->Ran) {
        PlaceFailure(request, composition);
        return;
    }
    for (std::size_t h = 1; h <= batch->Results.size(); ++h)
        PlaceResult(request, static_cast<int>(h), batch->Results[h - 1], *batch->Budget, composition, trail);
}

void StyleComposition(const InstallFolder& home, ResolvedRequest& request, const INIFile& settings,
                      const std::optional<BatchResults>& batch, Composition& composition, RequestTrail& trail) {
    SendMailArguments& a = request.Arguments;
    // Written back to the request, so the body and the attachment below use the same stylesheet.
    if (a.Stylesheet.empty()) a.Stylesheet = settings.GetSetting("Stylesheet");
    if (request.MessageFormat == ResultFormat::Html) {
        trail.Step = "Message HTML,CSS";
        std::string style = StyleBlock(a.Stylesheet, a.SqlServer, home);
        // Applied to the style block alone, because the body now holds query results as well.
        EmbedDirectives(home, settings, request, style, trail);
        composition.Body.Prepend(style + kContentDivision);
        composition.Body.Append("</div>");
    }
    if (request.AttachmentFormat == ResultFormat::Html && !composition.AttachmentText.empty()) {
        trail.Step = "Attch HTML,CSS";
        // The division goes around the text first, then the stylesheet is attached to the whole.
        // Empty attachment text gets neither.
        composition.AttachmentText = kContentDivision + composition.AttachmentText + "</div>";
        AttachStylesheet(composition.AttachmentText, a.Stylesheet, a.SqlServer, home);
    }
    // A streamed attachment was wrapped as it was written.
    if (request.AttachmentFormat == ResultFormat::Html && StreamedText(batch)) {
        trail.Step = "Attch HTML,CSS";
        // Raised here rather than during the batch, so the trail names the same step as for an
        // attachment that was not streamed.
        if (batch->StyleFailure) throw *batch->StyleFailure;
    }
}

void AttachFiles(const InstallFolder& home, ResolvedRequest& request, const INIFile& settings,
                 const std::optional<BatchResults>& batch, Composition& composition, RequestTrail& trail) {
    SendMailArguments& a = request.Arguments;
    // Makes sure the list has a first entry to name the results file when the caller gave no
    // names.
    if (a.Attachments.empty() && a.AttachResults) {
        trail.Step = "Attch Name";
        a.Attachments = DefaultResultName(request.AttachmentFormat, a.Separator);
    }
    std::vector<std::string> list = SplitText(a.Attachments, ';');
    // Comes before anything opens the files, zipping included.
    CheckCallerFiles(home, request, settings, list, trail);
    if (a.AttachResults && batch && batch->Ran && batch->Stream) {
        trail.Step = "Attach Results";
        // Only the file name is taken, so a folder in the caller's entry has no effect. The entry
        // then holds what Commit returns.
        list[0] = batch->Stream->Commit(FileNameOf(list[0]));
    } else if (a.AttachResults) {
        trail.Step = "Attach Results";
        // Also reached when the batch failed with NoOutput: its stream is not committed, and the
        // file is made from the attachment text.
        list[0] = CreateAttachment(home, composition.AttachmentText, FileNameOf(list[0]), request.AttachmentFormat,
                                   trail.Guid, request.AnsiAttachment, batch ? batch->Document.get() : nullptr);
    }
    // Has to follow the step above, which turns entry 0 from a mere name into a file that can be
    // packed.
    if (a.ZipAttachments) Zip(home, request, list, trail);
    // The request and the composition end up with the same list, archives in place of files when
    // zipped.
    a.Attachments = JoinText(list, ";");
    composition.Attachments = std::move(list);
}

}  // namespace pellora
