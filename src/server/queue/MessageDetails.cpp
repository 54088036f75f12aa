/*
 * Turns a composed mail into the XML file that its delivery reads later. SaveMessageDetails first
 * checks that the texts can be stored and that no carried file is the details file itself, then
 * builds the document in memory and puts it on disk in one replacement. Both checks come before
 * the folders are made, so a refused mail leaves none behind. JoinedImages serves the check and
 * the writing alike, so the image list that is checked is the one that is stored.
 */
#include "server/queue/MessageDetails.h"

#include "common/Error.h"
#include "common/TextTools.h"
#include "server/format/NewFile.h"
#include "server/format/TempFiles.h"
#include "server/queue/QueueDocument.h"
#include "server/queue/QueueErrors.h"
#include "server/queue/QueueStore.h"

#include <optional>
#include <sstream>
#include <utility>

namespace pellora {
namespace {

std::string JoinedImages(const std::vector<std::string>& images) {
    // The paths "a.png" and "" join to "a.png;", which is kept as "a.png".
    std::string joined = JoinText(images, ";");
    // A list that carried an empty last path would end in ";".
    while (!joined.empty() && joined.back() == ';') joined.pop_back();
    return joined;
}

// The texts go in as C strings, which end at their first NUL. A text field added here needs its
// entry in CheckStorable too, or it reaches the file unchecked.
void SetDetails(pugi::xml_node node, const MessageDetails& d) {
    node.append_attribute("recipients") = d.Recipients.c_str();
    node.append_attribute("subject") = d.Subject.c_str();
    node.append_attribute("message") = d.Message.c_str();
    node.append_attribute("copyrecipients") = d.CopyRecipients.c_str();
    node.append_attribute("blindcopyrecipients") = d.BlindCopyRecipients.c_str();
    node.append_attribute("attachments") = d.Attachments.c_str();
    node.append_attribute("fromaddress") = d.FromAddress.c_str();
    node.append_attribute("messageformat") = d.MessageFormat.c_str();
    node.append_attribute("inlineimages") = JoinedImages(d.InlineImages).c_str();
    node.append_attribute("zipattachments") = d.ZipAttachments ? "true" : "false";
    node.append_attribute("zipdefinition") = d.ZipDefinition.c_str();
    node.append_attribute("callingsql") = d.CallingSql.c_str();
    node.append_attribute("query") = d.Query.c_str();
    node.append_attribute("importance") = d.Importance;
    node.append_attribute("replyto") = d.ReplyTo.c_str();
}

// Every text the file keeps, by the names the request gives them.
void CheckStorable(const MessageDetails& d, const std::string& source) {
    // Held in a named local because the table below keeps references: a temporary would be gone
    // before the loop reads it. The zip flag and the importance are not in the table, since a
    // boolean and a number cannot carry a bad character.
    const std::string images = JoinedImages(d.InlineImages);
    const std::pair<const char*, const std::string&> fields[] = {
        {"Recipients", d.Recipients},
        {"Subject", d.Subject},
        {"Message", d.Message},
        {"CopyRecipients", d.CopyRecipients},
        {"BlindCopyRecipients", d.BlindCopyRecipients},
        {"the attachments", d.Attachments},
        {"FromAddress", d.FromAddress},
        {"MessageFormat", d.MessageFormat},
        {"the inline images", images},
        {"ZipDefinition", d.ZipDefinition},
        {"the calling SQL", d.CallingSql},
        {"Query", d.Query},
        {"ReplyTo", d.ReplyTo},
    };
    for (const auto& [field, value] : fields)
        if (const std::optional<std::string> found = UnstorableCharacter(value))
            throw PelloraError(kErrorUnstorableText, source,
                               std::string(field) + " holds a character that the queued message's details file "
                                                    "cannot keep (" + *found + "); the mail was not queued.");
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    // weakly_canonical resolves symbolic links and ".." in the part of the path that exists and
    // accepts a missing rest, so the comparison works before message.xml is first written. A path
    // that cannot be resolved counts as a different file.
    const std::filesystem::path realA = std::filesystem::weakly_canonical(a, ec);
    if (ec) return false;
    const std::filesystem::path realB = std::filesystem::weakly_canonical(b, ec);
    return !ec && realA == realB;
}

// The delivery reads the details from message.xml: a file of the mail kept
// under that name would be overwritten by them and lost.
void CheckFileNames(const MessageDetails& d, const std::filesystem::path& file, const std::string& source) {
    // Attachments arrive as one list, inline images already apart; both are compared path by path.
    // A blank piece, such as the middle one of "a.pdf;;b.pdf", names no file and is skipped.
    std::vector<std::string> carried = SplitText(d.Attachments, ";");
    carried.insert(carried.end(), d.InlineImages.begin(), d.InlineImages.end());
    for (const std::string& path : carried)
        if (!IsBlankText(path) && SameFile(path, file))
            throw PelloraError(kErrorDetailsNameTaken, source,
                               "The attachment " + path + " has the name that a queued mail keeps its details under (" +
                                   file.filename().string() + "): name the attachment otherwise to queue the mail.");
}

std::string DocumentText(const pugi::xml_document& document) {
    std::ostringstream text;
    document.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
    return text.str();
}

}  // namespace

std::unique_ptr<pugi::xml_document> SaveMessageDetails(const InstallFolder& home, const std::string& guid,
                                                       const MessageDetails& details) {
    const std::string source = ServerSource("Utilities", "SaveMessageDetails");
    const std::filesystem::path folder = RequestFolder(home, guid, source);
    const std::filesystem::path file = folder / "message.xml";
    CheckStorable(details, source);
    CheckFileNames(details, file, source);
    auto document = std::make_unique<pugi::xml_document>();
    SetDetails(document->append_child("message").append_child("details"), details);
    try {
        EnsureFolder(home.Locate("Temp"));
        EnsureFolder(folder);
        // The replacement writes message.xml.new next to the target and renames it, so the folder
        // has to exist by this step.
        ReplaceFileAtomically(file, DocumentText(*document));
    } catch (const std::system_error&) {
        RaiseCreateFailure(std::current_exception(), source, file);
    }
    return document;
}

}  // namespace pellora
