/*
 * Turns one queued task into a mail and looks after the Temp files behind it. BuildDigest walks
 * the task's units in order, has a loader fetch the details of each and appends header, message,
 * attachments and images to a Digest. DigestMessage moves that Digest into a MailMessage with the
 * task's addresses, and CheckDigestSize measures the finished message. For the clean-up,
 * BatchFiles gathers request folders and image paths and RemoveFiles deletes them; gathering has
 * to come first, because the image paths stand in the message.xml files that the removal deletes.
 * Building raises on missing details, while the clean-up passes over them.
 */
#include "server/queue/QueueDigest.h"

#include "common/Error.h"
#include "common/FileDescriptor.h"
#include "common/Guid.h"
#include "common/TextCase.h"
#include "common/TextTools.h"
#include "server/format/BodyContent.h"
#include "server/format/FormatErrors.h"
#include "server/format/OutputBudget.h"
#include "server/format/TempFiles.h"
#include "server/queue/QueueDocument.h"
#include "server/queue/QueueErrors.h"
#include "server/queue/TaskState.h"
#include "server/mail/Mail.h"
#include "server/settings/INIFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_set>

namespace pellora {
namespace {

// The entries of a ";"-joined list that name something: joined lists of
// several units carry empty pieces ("a;", ";b").
std::vector<std::string> ListEntries(const std::string& list) {
    // Blank pieces are dropped, but a kept entry is not trimmed: "a.pdf;; b.pdf;" gives "a.pdf"
    // and " b.pdf".
    std::vector<std::string> entries;
    for (const std::string& entry : SplitText(list, ";"))
        if (!IsBlankText(entry)) entries.push_back(entry);
    return entries;
}

// Splitting and joining again loses the blank pieces: ";x;;y" becomes "x;y", and a list of blanks
// alone becomes an empty text.
std::string JoinedEntries(const std::string& list) { return JoinText(ListEntries(list), ";"); }

// `first` leaves out the separator, so a digest does not open with a rule or blank lines. The text
// form ends without a line break; what stands between header and message is left to JoinContent.
std::string UnitHeader(const std::string& subject, const std::string& date, bool html, bool first) {
    if (html)
        return std::string(first ? "" : "<br><hr class=qmsg><br>") + "<b><span class=qsubject>" + subject +
               "</span></b><br><span class=qdate>" + date + "</span>";
    return std::string(first ? "" : "\r\n\r\n") + subject + "\r\n" + date;
}

}  // namespace

namespace {

[[noreturn]] void RaiseDetailsMissing(const std::filesystem::path& file) {
    throw PelloraError(kErrorDetailsMissing, ServerSource("Queue", "ProcessQueue"), "Cannot find file " + file.string());
}

// The folder as queueing named it, looked up by listing Temp only when the
// disk spells it otherwise.
FileDescriptor OpenDetailsFile(const std::filesystem::path& temp, const std::string& guid,
                               std::filesystem::path& file) {
    // Only a text in GUID form is joined to the path directly; anything else has to go through
    // RequestFolderIn. `file` is set on both ways, since the caller names it in its error.
    if (IsGuidText(guid)) {
        file = temp / guid / "message.xml";
        FileDescriptor exact(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        // Only "no such file" leads to the search by listing. Another failure, such as a denied
        // permission, returns the invalid descriptor at once, and LoadUnitDetails raises for it.
        if (exact.Valid() || errno != ENOENT) return exact;
    }
    file = RequestFolderIn(temp, guid, ServerSource("Queue", "ProcessQueue")) / "message.xml";
    return FileDescriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
}

// The whole file in one read, into a buffer the document then owns.
void ParseDetailsFile(const FileDescriptor& fd, const std::filesystem::path& file, pugi::xml_document& document) {
    struct stat status {};
    // A directory can be opened read-only too, so the type is checked on the descriptor before its
    // size is used.
    if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) RaiseDetailsMissing(file);
    const std::size_t size = static_cast<std::size_t>(status.st_size);
    // The buffer must come from pugixml's own allocator, because the document later frees it with
    // the matching deallocation function. Memory from new or another allocator would break that.
    // Until release() the unique_ptr frees it when a read raises.
    const auto release = [](void* memory) { pugi::get_memory_deallocation_function()(memory); };
    // An empty file still asks for one byte, since an allocator may answer a request for zero
    // bytes with null, which the next check would take for lack of memory.
    std::unique_ptr<void, decltype(release)> buffer(pugi::get_memory_allocation_function()(size == 0 ? 1 : size),
                                                    release);
    if (!buffer) throw std::bad_alloc();
    std::size_t got = 0;
    // A read may deliver less than asked, so the loop goes on from `got` until `size` bytes are
    // in. Bytes appended to the file after fstat are not read, which keeps the writes inside the
    // buffer.
    while (got < size) {
        const ssize_t read = ::read(fd.Get(), static_cast<char*>(buffer.get()) + got, size - got);
        // A signal that interrupts the read is no failure; the same range is asked for again.
        if (read < 0 && errno == EINTR) continue;
        if (read < 0)
            throw PelloraError(kErrorDetailsMissing, ServerSource("Queue", "ProcessQueue"),
                               "Cannot read file " + file.string() + ": " + std::strerror(errno));
        if (read == 0) break;  // it shrank since: what is there is parsed
        got += static_cast<std::size_t>(read);
    }
    // Passes `got`, not `size`, so that the unfilled end of the buffer is never parsed. An empty
    // file gives a document without elements, and LoadUnitDetails then raises
    // kErrorDetailsElementMissing.
    document.load_buffer_inplace_own(buffer.release(), got, pugi::parse_default, pugi::encoding_utf8);
}

}  // namespace

// The node returned is only a handle into `document`, so the caller must keep the document alive
// for as long as it reads the details.
pugi::xml_node LoadUnitDetails(const std::filesystem::path& temp, const std::string& guid,
                               pugi::xml_document& document) {
    std::filesystem::path file;
    const FileDescriptor fd = OpenDetailsFile(temp, guid, file);
    if (!fd.Valid()) RaiseDetailsMissing(file);
    ParseDetailsFile(fd, file, document);
    // Searches the whole tree, so the details element may be the root or lie at any depth below
    // it; the first one found counts.
    const pugi::xml_node details =
        document.find_node([](const pugi::xml_node& node) { return std::string_view(node.name()) == "details"; });
    if (!details)
        throw PelloraError(kErrorDetailsElementMissing, ServerSource("Queue", "ProcessQueue"),
                           "Details element not found. File " + file.string());
    return details;
}

// Returns copies of the paths, which stay valid after the details' document is gone.
std::vector<std::string> InlineImagesOf(const pugi::xml_node& details) {
    return ListEntries(Attribute(details, "inlineimages"));
}

namespace {

// A missing, blank or not wholly numeric importance counts as 1: "2" gives 2, "2x" gives 1.
// Trimming comes first because strtol would stop at a trailing space and the text would fail the
// end check.
int UnitImportance(const pugi::xml_node& details) {
    const std::string text = std::string(TrimSpaces(Attribute(details, "importance")));
    if (text.empty()) return 1;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    return *end == '\0' ? static_cast<int>(value) : 1;
}

void AddUnit(const pugi::xml_node& unit, const DetailsLoader& load, Digest& digest) {
    const std::string guid = Attribute(unit, "guid");
    digest.Guids.push_back(guid);
    // Lives until the end of this call, as `details` points into it; everything the digest keeps
    // is copied out before.
    pugi::xml_document document;
    const pugi::xml_node details = load(guid, document);
    // The digest starts at 0, so one unit without an importance lifts it to 1. Units with "0" and
    // "2" give 2; a single unit with "0" leaves 0.
    digest.Importance = std::max(digest.Importance, UnitImportance(details));
    const ResultFormat format = digest.Html ? ResultFormat::Html : ResultFormat::Text;
    // "First" means that the body is still empty, not that this is the first unit: when the task
    // has a body text of its own, the first unit's header gets a separator as well.
    JoinContent(digest.Body, UnitHeader(Attribute(details, "subject"), Attribute(unit, "date"), digest.Html,
                                        digest.Body.empty()),
                format);
    JoinContent(digest.Body, Attribute(details, "message"), format);
    for (const std::string& file : ListEntries(Attribute(details, "attachments"))) digest.Attachments.push_back(file);
    for (std::string& image : InlineImagesOf(details)) digest.InlineImages.push_back(std::move(image));
}

}  // namespace

Digest BuildDigest(const InstallFolder& home, const pugi::xml_node& task, const DetailsLoader& details) {
    Digest digest;
    digest.Subject = Attribute(task, "title");
    // Must be set before any JoinContent or AddUnit, which choose HTML or text by it. Only the
    // exact value "html" counts; anything else makes a text mail.
    digest.Html = Attribute(task, "format") == "html";
    JoinContent(digest.Body, Attribute(task, "body"), digest.Html ? ResultFormat::Html : ResultFormat::Text);
    // A loader given by the caller replaces the reading from Temp entirely, so Temp is not even
    // located then.
    if (details) {
        for (const pugi::xml_node unit : task.children("unit")) AddUnit(unit, details, digest);
        return digest;
    }
    // Located once for the whole digest rather than once per unit. The lambda holds it by
    // reference, which is fine as the loader is not used beyond this function.
    const std::filesystem::path temp = home.Locate("Temp");
    const DetailsLoader fromFiles = [&](const std::string& guid, pugi::xml_document& document) {
        return LoadUnitDetails(temp, guid, document);
    };
    for (const pugi::xml_node unit : task.children("unit")) AddUnit(unit, fromFiles, digest);
    return digest;
}

// "DEFAULT" (any case) takes the server's setting; a blank one stays "DEFAULT".
std::string TaskExceptionMode(const pugi::xml_node& task, const INIFile& settings) {
    // An absent attribute counts as "DEFAULT", but one that is present and empty is returned
    // empty, without asking the settings.
    const pugi::xml_attribute attribute = task.attribute("exceptionmode");
    const std::string mode = attribute ? attribute.value() : "DEFAULT";
    if (UpperText(mode) != "DEFAULT") return mode;
    const std::string setting = settings.GetSetting("ExceptionMode");
    return IsBlankText(setting) ? "DEFAULT" : setting;
}

// Takes the digest by value so that its texts and lists can be moved into the message; a caller
// that still needs the GUIDs has to keep them before handing it over.
MailMessage DigestMessage(const pugi::xml_node& task, Digest digest, const INIFile& settings) {
    MailMessage message;
    // The ID is made from the batch and the task, so `task` must still hang below its batch node
    // here.
    message.MessageIdLeft = DigestMessageIdLeft(task.parent(), task);
    message.Recipients = Attribute(task, "recipient");
    message.CopyRecipients = JoinedEntries(Attribute(task, "copyrecipients"));
    message.BlindCopyRecipients = JoinedEntries(Attribute(task, "blindcopyrecipients"));
    message.ReplyTo = Attribute(task, "replyto");
    message.FromAddress = Attribute(task, "fromaddress");
    message.Subject = std::move(digest.Subject);
    message.Body = std::move(digest.Body);
    message.Html = digest.Html;
    message.Attachments = std::move(digest.Attachments);
    message.InlineImages = std::move(digest.InlineImages);
    message.Importance = static_cast<std::int16_t>(digest.Importance);
    message.OnFailure = ParseExceptionMode(TaskExceptionMode(task, settings));
    // Comes after all three address fields are filled, so that the redirection sees the complete
    // message.
    RedirectAll(message, settings.GetSetting("RedirectAllEmailTo"));
    return message;
}

// The size the digest will have before encoding: its text and every file.
std::uint64_t DigestBytes(const MailMessage& message) {
    std::uint64_t bytes = message.Body.size() + message.Subject.size();
    std::error_code ec;
    for (const std::vector<std::string>* files : {&message.Attachments, &message.InlineImages})
        for (const std::string& file : *files)
            if (!file.empty()) {
                // The error_code form does not throw: a file whose size cannot be read adds
                // nothing to the sum and does not stop the check.
                const std::uintmax_t size = std::filesystem::file_size(file, ec);
                if (!ec) bytes += size;
            }
    return bytes;
}

void CheckDigestSize(const MailMessage& message, const INIFile& settings) {
    const OutputLimits limits = ReadOutputLimits(settings);
    // A limit of 0 means no limit, and is tested first so that no file is looked up for nothing. A
    // digest of exactly the limit passes: with 1000, 1000 bytes go through and 1001 raise.
    if (limits.MaxMessageBytes == 0 || DigestBytes(message) <= limits.MaxMessageBytes) return;
    throw PelloraError(kErrorMessageTooLarge, ServerSource("Queue", "ProcessQueue"),
                       "The digest for " + message.Recipients + " is larger than the limit of " +
                           std::to_string(limits.MaxMessageBytes) + " bytes (setting MaxMessageBytes).");
}

// Takes the located Temp so that BatchFiles, which calls it per unit, need not locate it each
// time.
std::vector<std::string> UnitImages(const std::filesystem::path& temp, const std::string& guid) {
    try {
        pugi::xml_document document;
        return InlineImagesOf(LoadUnitDetails(temp, guid, document));
    } catch (const std::exception&) {
        return {};  // a folder already gone has nothing left to remove
    }
}

std::vector<std::string> UnitImages(const InstallFolder& home, const std::string& guid) {
    return UnitImages(home.Locate("Temp"), guid);
}

// The request folders and image files of the batch's units, for the clean-up.
void BatchFiles(const InstallFolder& home, const pugi::xml_node& batch, std::vector<std::string>& guids,
                std::vector<std::string>& images, const UnitImageMap* known) {
    const std::filesystem::path temp = home.Locate("Temp");
    // GUIDs the caller already put in the list count as done: they are neither added again nor are
    // their images read. Passing the same lists for several batches therefore gathers each request
    // once.
    std::unordered_set<std::string> listed(guids.begin(), guids.end());
    for (const pugi::xml_node task : batch.children("task"))
        for (const pugi::xml_node unit : task.children("unit")) {
            const std::string guid = Attribute(unit, "guid");
            // One request queued for several recipients has a unit with the same GUID in several
            // tasks; only the first one met is taken.
            if (!listed.insert(guid).second) continue;
            guids.push_back(guid);
            // Without a map the iterator is a mere placeholder and must not be compared, hence the
            // test of `known` ahead of the comparison below.
            const auto seen = known ? known->find(guid) : UnitImageMap::const_iterator();
            if (known && seen != known->end())
                images.insert(images.end(), seen->second.begin(), seen->second.end());
            else
                for (std::string& image : UnitImages(temp, guid)) images.push_back(std::move(image));
        }
}

namespace {

// A unit's folder mostly holds its message.xml alone: then one unlink and one
// rmdir remove it, without listing it. Anything more takes the walk.
void RemoveUnitFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a directory fails this test and is left
    // to RemoveRequestFolder. If rmdir fails because other files remain, message.xml is already
    // gone and the walk removes the rest.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec)) &&
        ::unlink((folder / "message.xml").c_str()) == 0 && ::rmdir(folder.c_str()) == 0)
        return;
    RemoveRequestFolder(folder);
}

}  // namespace

void RemoveFiles(const InstallFolder& home, const std::vector<std::string>& guids, std::vector<std::string> images) {
    // What cannot be removed is swept when the daemon starts; the batch is gone either way.
    const std::filesystem::path temp = home.Locate("Temp");
    for (const std::string& guid : guids) {
        // Each folder has its own try, so one that fails does not keep the later ones or the
        // images from being removed.
        try {
            RemoveUnitFolder(RequestFolderIn(temp, guid, ServerSource("Utilities", "CleanUpTempFiles")));
        } catch (const std::exception&) {
        }
    }
    try {
        RemoveInlineImages(home, images);
    } catch (const std::exception&) {
    }
}

}  // namespace pellora
