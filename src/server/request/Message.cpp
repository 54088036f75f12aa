#include "server/request/Message.h"

#include "common/Error.h"
#include "common/Guid.h"
#include "server/format/BodyContent.h"
#include "server/format/FileNames.h"
#include "server/format/HTMLGrid.h"
#include "server/format/TempFiles.h"
#include "server/format/ZipArchive.h"
#include "server/mail/Mail.h"
#include "server/query/ConnectionString.h"
#include "server/query/MSSQL.h"
#include "server/render/ResultRenderer.h"
#include "server/results/MetaData.h"
#include "server/query/QueryErrors.h"
#include "server/request/AttachmentAllowList.h"
#include "server/request/PendingSteps.h"
#include "server/request/RequestErrors.h"
#include "server/request/RequestText.h"
#include "server/settings/Definitions.h"
#include "server/settings/INIFile.h"

#include <memory>
#include <optional>
#include <system_error>

namespace pellora {
namespace {

constexpr const char* kAttachmentStart = "<Attachment>";
constexpr const char* kAttachmentEnd = "</Attachment>";
constexpr const char* kContentDivision = "<div class='PLRContent'>";
constexpr std::int16_t kDefaultTimeout = 30;
constexpr std::int16_t kDefaultWidth = 0;

std::string MessageSource() { return ServerSource("Message", "SendMailMSSQL"); }

// Removes what the request wrote, at an end where a failure to do so must not
// replace the request's own outcome.
void CleanUpQuietly(const InstallFolder& home, const std::string& guid, const std::vector<std::string>& images) {
    if (guid.empty()) return;  // nothing is written before the GUID exists
    try {
        CleanUpTempFiles(home, guid, images);
    } catch (const std::exception&) {
    }
}

PelloraError MailFailure(const Mail& mail) {
    return PelloraError(mail.ErrorNumber(), mail.ErrorSource(), mail.ErrorDescription());
}

// One run of the pipeline over a copy of the request's arguments, which it
// resolves as it goes. The GUID, step marker and inline image list belong to
// the Message, whose failure handler needs them.
class RequestRun {
public:
    RequestRun(const InstallFolder& home, const SendMailArguments& arguments, std::string& guid, std::string& step,
               std::vector<std::string>& inlineImages)
        : home_(home), r_(arguments), guid_(guid), step_(step), inlineImages_(inlineImages), settings_(home) {}

    ResultList Run() {
        Step("Create DOMs");
        MergeDelimiters delimiters;
        if (r_.MergeFromQuery > 0) {
            Step("Init MergeFromQuery");
            delimiters = InitMergeFromQuery(home_, r_);
        }
        Step("Generate GUID");
        guid_ = GenerateGUID();
        LoadSettings();
        InitFormats();
        InitConnection();
        InitTokens();
        ResolveDataDrivenFields();
        if (!r_.ContentPath.empty()) RunContentPath(home_, r_, delimiters, inlineImages_, step_);
        if (!r_.Query.empty()) RunQuery();
        StyleOutput();
        if (LowerText(r_.CallMode) != "mail") return DirectOutput();
        return MailOut();
    }

private:
    void Step(std::string marker) { step_ = std::move(marker); }

    void LoadSettings() {
        Step("Load INI");
        settings_.LoadSQLIni(r_.SqlServer);
        if (!r_.AnsiAttachment.empty())
            r_.AnsiAttachment = LowerText(r_.AnsiAttachment);
        else
            r_.AnsiAttachment = LowerText(settings_.GetSetting("AnsiAttachment")) == "1" ? "true" : "false";
    }

    void InitFormats() {
        Step("Init Formats");
        const std::string defaultFormat = settings_.GetSetting("DefaultFormat");
        r_.MessageFormat = LowerText(r_.MessageFormat.empty() ? defaultFormat : r_.MessageFormat);
        r_.AttachmentFormat = LowerText(r_.AttachmentFormat.empty() ? defaultFormat : r_.AttachmentFormat);
        sql_ = std::make_unique<MSSQL>(ReadClientSettings(settings_, home_));
    }

    void InitConnection() {
        Step("Init Connection");
        const std::string connectionType = settings_.GetSetting("ConnectionType");
        if (connectionType == "Trusted")
            sql_->SetTrustedConnection(r_.SqlServer);
        else if (connectionType == "Sql")
            sql_->SetSqlConnection(r_.SqlServer, settings_.GetSetting("SqlUsername"), settings_.GetSetting("SqlPassword"));
        if (RequiredNumericSetting("ForceSetUser", settings_.GetSetting("ForceSetUser"), 0) != 1) return;
        Step("Force SetUser");
        if (!r_.SetUser.empty())
            throw PelloraError(kErrorSetUserForced, MessageSource(),
                               "Cannot use SetUser when ForceSetUser setting is in effect.");
        // Without a calling user the batch would run as Pellora's own login,
        // which is what the setting exists to prevent.
        if (r_.CallingUser.empty())
            throw PelloraError(kErrorNoCallingUser, MessageSource(),
                               "Cannot run the request: the ForceSetUser setting is in effect and the request "
                               "names no calling user.");
        if (r_.DbUse.empty()) r_.DbUse = r_.CallingDb;
        r_.SetUser = r_.CallingUser;
    }

    void InitTokens() {
        Step("Init Tokens");
        const std::string tokens = settings_.GetSetting("ProhibitedTokens");
        if (!IsBlankText(tokens)) tokens_ = SplitText(tokens, ',');
    }

    void ResolveDataDrivenFields() {
        Step("Data driven fields");
        for (std::string* field : {&r_.Recipients, &r_.CopyRecipients, &r_.BlindCopyRecipients, &r_.Subject})
            if (LowerText(field->substr(0, 5)) == "<sql>") *field = sql_->GetList(*field, r_.DbUse, r_.SetUser, tokens_);
    }

    std::optional<pugi::xml_document> FormatDefinition() const {
        std::optional<pugi::xml_document> definition;
        if (gridFormat_ == "pdf") definition.emplace(GetDef(home_, r_.PDFDefinition, "PDF"));
        if (gridFormat_ == "xls") definition.emplace(GetDef(home_, r_.XLSDefinition, "XLS"));
        if (gridFormat_ == "doc") definition.emplace(GetDef(home_, r_.DOCDefinition, "DOC"));
        return definition;
    }

    void RunQuery() {
        Step("Process Tokens");
        if (ContainsProhibitedToken(r_.Query, tokens_))
            throw PelloraError(kErrorProhibitedToken, ServerSource("Message", "SendSQLMail"),
                               "Query contains a prohibited token");
        Step("Timeout, Width");
        if (r_.Timeout < 0) r_.Timeout = NumericSettingOr("Timeout", settings_.GetSetting("Timeout"), kDefaultTimeout);
        if (r_.Width < 0) r_.Width = NumericSettingOr("Width", settings_.GetSetting("Width"), kDefaultWidth);
        gridFormat_ = r_.AttachResults ? r_.AttachmentFormat : r_.MessageFormat;
        if (gridFormat_ == "html" && !r_.Separator.empty())
            throw PelloraError(kErrorSeparatorWithHtml, MessageSource(),
                               "Cannot use format " + UpperText(gridFormat_) + " with column separator `" +
                                   r_.Separator + "`");
        std::optional<pugi::xml_document> definition = FormatDefinition();
        const auto htmlEncode = static_cast<std::int16_t>(HTMLEncodeFlag(settings_.GetSetting("EncodeHTML")));

        Step("Exec SQL");
        RenderOptions render;
        render.Format = ParseResultFormat(gridFormat_);
        render.NoHeader = r_.NoHeader;
        render.Width = r_.Width;
        render.Separator = r_.Separator;
        render.AttachResults = r_.AttachResults;
        render.MailMode = LowerText(r_.CallMode) == "mail";
        render.HTMLEncode = htmlEncode;
        render.GUID = guid_;
        render.MergeFromQuery = r_.MergeFromQuery;
        render.Definition = definition ? &*definition : nullptr;
        render.Home = home_;
        renderer_ = std::make_unique<ResultRenderer>(std::move(render), inlineImages_);
        const bool ran = sql_->ExecSQL(r_.Query, {r_.DbUse, r_.SetUser, r_.Timeout, r_.EchoError}, *renderer_);
        if (ran)
            ProcessQuery();
        else
            HandleFailedBatch();
    }

    void ProcessQuery() {
        Step("Process Query");
        attachmentText_ = ExtractBetween(kAttachmentStart, r_.Message, kAttachmentEnd);
        if (!attachmentText_.empty()) {
            if (r_.AttachmentFormat == "pdf")
                throw PelloraError(kErrorAttachmentTagWithPdf, MessageSource(),
                                   "<Attachment> tag cannnot be used when the attachment is in the PDF format.");
            ReplaceAllIgnoreCase(r_.Message, kAttachmentStart + attachmentText_ + kAttachmentEnd, "");
        }
        const std::size_t count = renderer_->Resultsets().size();
        for (std::size_t h = 1; h <= count; ++h) PlaceResult(static_cast<int>(h), renderer_->Resultsets()[h - 1]);
    }

    // Puts one result into the attachment text or the body: in place of its
    // placeholder, or appended.
    void PlaceResult(int h, const Resultset& result) {
        Step("Query " + std::to_string(h));
        if (result.Rows() > 0) hasRows_ = true;
        if (gridFormat_ == "xls" || gridFormat_ == "doc" || h == r_.MergeFromQuery) return;
        const std::string placeholder = "{Query" + std::to_string(h) + "}";
        const std::string echoLine = "(Rows Affected: " + std::to_string(result.Rows()) + ")";
        if (r_.AttachResults) {
            if (ContainsIgnoreCase(attachmentText_, placeholder))
                ReplaceAllIgnoreCase(attachmentText_, placeholder, result.Output);
            else
                JoinContent(attachmentText_, result.Output, r_.AttachmentFormat);
            if (r_.AttachmentFormat != "pdf" && r_.EchoError) JoinContent(r_.Message, echoLine, r_.MessageFormat);
            return;
        }
        Step("Merge " + std::to_string(h));
        if (ContainsIgnoreCase(r_.Message, placeholder)) {
            std::string piece = result.Output;
            if (r_.EchoError) JoinContent(piece, echoLine, r_.MessageFormat);
            ReplaceAllIgnoreCase(r_.Message, placeholder, piece);
            return;
        }
        JoinContent(r_.Message, result.Output, r_.MessageFormat);
        if (r_.EchoError) JoinContent(r_.Message, echoLine, r_.MessageFormat);
    }

    void HandleFailedBatch() {
        if (r_.EchoError) JoinContent(r_.Message, sql_->ErrorDescription(), r_.MessageFormat);
        if (!r_.NoOutput)
            throw PelloraError(sql_->ErrorNumber(), sql_->ErrorSource(),
                               sql_->ErrorDescription() + "\r\n" + sql_->ErrorDetails());
    }

    void StyleOutput() {
        if (r_.Stylesheet.empty()) r_.Stylesheet = settings_.GetSetting("Stylesheet");
        if (r_.MessageFormat == "html") {
            Step("Message HTML,CSS");
            r_.Message = kContentDivision + r_.Message + "</div>";
            AttachStylesheet(r_.Message, r_.Stylesheet, r_.SqlServer, home_);
            if (ContainsIgnoreCase(r_.Message, "@embed(")) EmbedDirectives(home_, r_.Message, inlineImages_);
        }
        if (r_.AttachmentFormat == "html" && !attachmentText_.empty()) {
            Step("Attch HTML,CSS");
            attachmentText_ = kContentDivision + attachmentText_ + "</div>";
            AttachStylesheet(attachmentText_, r_.Stylesheet, r_.SqlServer, home_);
        }
    }

    // The request returns its output instead of mailing it. The files that
    // went into the output (inline images of HTML grids) are removed: nothing
    // would ever deliver them.
    ResultList DirectOutput() {
        Step("Direct Output");
        const std::string& output = r_.AttachResults ? attachmentText_ : r_.Message;
        ResultList rows;
        if (!output.empty()) rows = LowerText(r_.CallMode) == "resultset" ? ResultSetRows(output) : ResultList{output};
        CleanUpQuietly(home_, guid_, inlineImages_);
        return rows;
    }

    bool NoMailWhenEmpty() const {
        const std::string mode = UpperText(r_.EmailWhenEmpty);
        if (mode == "FALSE") return true;
        if (mode != "DEFAULT") return false;
        return settings_.GetSetting("EmailWhenQueryEmpty") == "0";  // blank counts as "1"
    }

    ResultList MailOut() {
        result_ = {""};
        if (!hasRows_ && NoMailWhenEmpty()) {
            CleanUpQuietly(home_, guid_, inlineImages_);
            return {"No results to send"};
        }
        PrepareAttachments();
        std::optional<std::string> queueName = r_.Queue;
        if (r_.Queue.empty()) queueName = ChooseDefaultQueue(home_, settings_, r_, step_);
        if (queueName) {
            QueueRequest(home_, r_, *queueName, inlineImages_, guid_, step_);
            return {"Mail Queued"};  // the files stay for the later delivery
        }
        return Deliver();
    }

    void PrepareAttachments() {
        if (r_.Attachments.empty() && r_.AttachResults) {
            Step("Attch Name");
            r_.Attachments = DefaultResultName(r_.AttachmentFormat, r_.Separator);
        }
        std::vector<std::string> list = SplitText(r_.Attachments, ';');
        CheckCallerFiles(list);
        if (r_.AttachResults) {
            Step("Attach Results");
            list[0] = CreateAttachment(home_, attachmentText_, FileNameOf(list[0]), r_.AttachmentFormat, guid_,
                                       r_.AnsiAttachment, renderer_ ? renderer_->ParentDoc().get() : nullptr);
        }
        if (r_.ZipAttachments) Zip(list);
        r_.Attachments = JoinText(list, ";");
    }

    // Every file the caller named, before anything reads it. The entry that
    // names the results attachment only lends its file name.
    void CheckCallerFiles(std::vector<std::string>& list) {
        const std::size_t first = r_.AttachResults ? 1 : 0;
        if (list.size() <= first) return;
        Step("Check Attachments");
        const AttachmentAllowList allowList(home_, settings_.GetSetting(kAllowedAttachmentFoldersKey));
        for (std::size_t i = first; i < list.size(); ++i)
            if (!list[i].empty()) list[i] = allowList.Check(list[i], MessageSource());
    }

    void Zip(std::vector<std::string>& list) {
        Step("Zip");
        const ZipSettings zip = ReadZipSettings(GetDef(home_, r_.ZipDefinition, "ZIP"));
        std::string archive;
        for (std::size_t k = 0; k < list.size(); ++k) {
            Step("Zip File " + std::to_string(k));
            if (list[k].empty()) continue;  // "a.txt;" names one file
            const std::string baseName = zip.Name.empty() ? BaseNameOf(list[k]) : zip.Name;
            const std::string path =
                AddToZip(home_, list[k], baseName, zip.Extension, zip.Password, guid_, zip.Encryption);
            if (zip.Name.empty())
                list[k] = path;
            else
                archive = path;
        }
        if (!archive.empty()) list.assign(1, archive);
    }

    ResultList Deliver() {
        if (UpperText(r_.ExceptionMode) == "DEFAULT") {
            const std::string setting = settings_.GetSetting("ExceptionMode");
            r_.ExceptionMode = IsBlankText(setting) ? "DEFAULT" : setting;
        }
        const std::string redirect = settings_.GetSetting("RedirectAllEmailTo");
        if (!IsBlankText(redirect)) {
            r_.Recipients = redirect;
            r_.CopyRecipients.clear();
            r_.BlindCopyRecipients.clear();
        }
        Step("Is Merge");
        SendMessage();  // without a merge, the request is one message
        Step("Cleanup Loop");

        Step("Cleanup Main");
        CleanUpTempFiles(home_, guid_, inlineImages_);
        if (result_.size() > 1)
            result_.back() = "Mail sent with errors";
        else
            result_ = {"Mail sent"};
        return result_;
    }

    void SendMessage() {
        Step("Primary");
        Mail primary(home_);
        if (SendThrough(primary, settings_.GetSetting("PrimaryMailServer"))) return;
        const std::string secondaryServer = settings_.GetSetting("SecondaryMailServer");
        if (secondaryServer.empty()) throw MailFailure(primary);
        Step("Secondary");
        Mail secondary(home_);
        if (!SendThrough(secondary, secondaryServer)) throw MailFailure(secondary);
    }

    // Each server completes the addresses with its own default domain.
    bool SendThrough(Mail& mail, const std::string& mailServer) {
        std::string to = r_.Recipients;
        std::string cc = r_.CopyRecipients;
        std::string bcc = r_.BlindCopyRecipients;
        return mail.Send(to, r_.Subject, r_.Message, cc, bcc, r_.Attachments, r_.FromAddress, mailServer,
                         r_.MessageFormat, inlineImages_, r_.OnePerRecipient, r_.Importance, r_.ReplyTo,
                         r_.ExceptionMode, result_);
    }

    const InstallFolder& home_;
    SendMailArguments r_;
    std::string& guid_;
    std::string& step_;
    std::vector<std::string>& inlineImages_;
    INIFile settings_;
    std::unique_ptr<MSSQL> sql_;
    std::unique_ptr<ResultRenderer> renderer_;
    std::vector<std::string> tokens_;
    std::string gridFormat_;
    std::string attachmentText_;
    bool hasRows_ = false;
    ResultList result_;
};

}  // namespace

Message::Message(InstallFolder home) : home_(std::move(home)) {}

ResultList Message::SendMailMSSQL(const SendMailArguments& arguments) {
    guid_.clear();
    step_.clear();
    inlineImages_.clear();
    std::optional<PelloraError> failure;
    try {
        RequestRun run(home_, arguments, guid_, step_, inlineImages_);
        return run.Run();
    } catch (const PelloraError& e) {
        failure.emplace(e);
    } catch (const std::system_error& e) {
        failure.emplace(e.code().value(), MessageSource(), e.what());
    } catch (const std::exception& e) {
        failure.emplace(kErrorUnexpected, MessageSource(), e.what());
    }
    failure->AppendStep(step_);
    CleanUpQuietly(home_, guid_, inlineImages_);
    if (arguments.NoOutput) return {};
    throw *failure;
}

}  // namespace pellora
