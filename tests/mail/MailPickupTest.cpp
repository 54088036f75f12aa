// Send into a pickup folder: one whole file per message, the envelope in front,
// and the same message a mail reader gets from the SMTP path.
#include "mail/MailTestSupport.h"

#include <gtest/gtest.h>

#include "server/mail/MimeMessage.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace pellora::test {
namespace {

// Sends requests through a mail section that drops files into a folder, then reads that folder
// back. A test writes its settings, fills a SendRequest, calls the fixture's Send and parses the
// dropped files into MimeNode trees. Where an SMTP server takes part, the same request goes out
// both ways and the server's copy is the expected value for ExpectSameMessage. Settings have to be
// in place before Send, which makes a new Mail from the installation on each call.
std::string PickupSection(const std::string& name, const std::string& folder) {
    // The blank line at the end closes the section, so the text can be joined to that of another
    // section.
    return "[MAIL:" + name + "]\r\nSendMethod=1\r\nLocalMailPickupFolder=" + folder +
           "\r\nConnectionTimeout=30\r\nAuthenticationMethod=0\r\nSenderEmail=reports@example.com\r\n\r\n";
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, and a byte
// above 0x7F may be negative as a plain char.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A directory is iterated in no fixed order, hence the sort. The iterator throws when the folder
// does not exist, so a caller that is unsure has to check first.
std::vector<fs::path> FilesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Headers that differ between two sendings of one message by nature.
bool IsPerSubmission(const std::string& name) {
    // X-Sender and X-Receiver hold the envelope in a pickup file, while SMTP carries it in
    // commands. With Content-Type left out, ExpectSameMessage covers the types through Structure
    // and the leaves instead.
    return name == "Date" || name == "Message-Id" || name == "X-Sender" || name == "X-Receiver" ||
           name == "Content-Type";  // boundaries are fresh for every message
}

// A failed ASSERT in here leaves only this function; the calling test carries on.
void ExpectSameMessage(const MimeNode& expected, const MimeNode& actual) {
    ASSERT_EQ(actual.Structure(), expected.Structure());
    // Only the root's headers are gathered. The lists keep order and repeats, so a header that is
    // moved or doubled counts as a difference.
    std::vector<std::pair<std::string, std::string>> expectedHeaders;
    std::vector<std::pair<std::string, std::string>> actualHeaders;
    for (const MailHeader& header : expected.Headers)
        if (!IsPerSubmission(header.Name)) expectedHeaders.emplace_back(header.Name, header.Value);
    for (const MailHeader& header : actual.Headers)
        if (!IsPerSubmission(header.Name)) actualHeaders.emplace_back(header.Name, header.Value);
    EXPECT_EQ(actualHeaders, expectedHeaders);
    const std::vector<const MimeNode*> expectedLeaves = expected.Leaves();
    const std::vector<const MimeNode*> actualLeaves = actual.Leaves();
    // Guards the loop below, which uses one index for both lists.
    ASSERT_EQ(actualLeaves.size(), expectedLeaves.size());
    for (std::size_t i = 0; i < expectedLeaves.size(); ++i) {
        EXPECT_EQ(actualLeaves[i]->ContentType, expectedLeaves[i]->ContentType);
        EXPECT_EQ(actualLeaves[i]->FileName, expectedLeaves[i]->FileName);
        EXPECT_EQ(actualLeaves[i]->ContentId, expectedLeaves[i]->ContentId);
        EXPECT_EQ(actualLeaves[i]->Body, expectedLeaves[i]->Body);
    }
}

class MailPickupTest : public ::testing::Test {
protected:
    // The error is copied out before the local Mail goes away, and a successful send overwrites it
    // too. The request is not const because a send can write results back into it.
    bool Send(SendRequest& request) {
        Mail mail = install_.MakeMail();
        const bool sent = request.SendWith(mail);
        error_ = mail.Error();
        return sent;
    }

    MailInstallation install_;
    TempFolder pickup_;
    CustomError error_;
};

TEST_F(MailPickupTest, PickupFileHoldsEnvelopeAndTheMessageTheSmtpPathSends) {
    const SmtpServer server;
    install_.WriteSettings(SmtpSection("Main", server.Port()) + PickupSection("Drop", pickup_.Path().string()));
    const TempFolder files;
    SendRequest request;
    request.Recipients = "Zoë <zoe@example.com>";
    request.CopyRecipients = "cc@example.com";
    request.BlindCopyRecipients = "hidden@example.com";
    request.Subject = "Zahlen für März";
    request.MessageFormat = "HTML";
    request.Message = "<p>Tabelle:</p><img src=\"cid:chart.png\">";
    // The explicit length of 7 keeps the bytes from the NUL onwards, where a plain literal would
    // end after "%PDF".
    request.Attachments = files.Write("report.pdf", std::string("%PDF\0\x01\x02", 7)).string();
    request.InlineImages = {files.Write("chart.png", std::string("\x89PNG\r\n\x1a\n", 8)).string()};
    request.Importance = 2;
    // Copied before the first send, so that both paths start from the same request whatever a send
    // writes back.
    SendRequest viaPickup = request;
    viaPickup.MailServer = "Drop";
    ASSERT_TRUE(Send(request)) << error_.Description;
    ASSERT_TRUE(Send(viaPickup)) << error_.Description;

    const std::vector<fs::path> dropped = FilesIn(pickup_.Path());
    ASSERT_EQ(dropped.size(), 1u);  // no temporary file left behind
    EXPECT_EQ(dropped[0].extension(), ".eml");
    EXPECT_NE(dropped[0].filename().string()[0], '.');
    const std::string raw = ReadFile(dropped[0]);
    // One X-Receiver line stands for each address, in the order To, Cc, Bcc, and the message
    // proper begins at Date. The sender is the section's SenderEmail.
    EXPECT_TRUE(raw.starts_with("X-Sender: reports@example.com\r\nX-Receiver: zoe@example.com\r\n"
                                "X-Receiver: cc@example.com\r\nX-Receiver: hidden@example.com\r\nDate: "))
        << raw.substr(0, 200);
    // The blind copy is named in the envelope lines above but gets no header of its own.
    EXPECT_EQ(raw.find("Bcc:"), std::string::npos);

    const std::vector<ReceivedMessage> received = server.Messages();
    ASSERT_EQ(received.size(), 1u);
    ExpectSameMessage(received[0].Message, ReadMessageFile(dropped[0]));
}

TEST_F(MailPickupTest, OnePerRecipientDropsOneFilePerAddress) {
    install_.WriteSettings(PickupSection("Drop", pickup_.Path().string()));
    SendRequest request;
    request.MailServer = "Drop";
    request.Recipients = "a@example.com;b@example.com;c@example.com";
    request.OnePerRecipient = true;
    ASSERT_TRUE(Send(request)) << error_.Description;
    std::vector<std::string> to;
    for (const fs::path& file : FilesIn(pickup_.Path())) to.push_back(*ReadMessageFile(file).Header("To"));
    // The files come sorted by file name, which need not follow the order of the recipients.
    std::sort(to.begin(), to.end());
    EXPECT_EQ(to, (std::vector<std::string>{"a@example.com", "b@example.com", "c@example.com"}));
}

TEST_F(MailPickupTest, MissingPickupFolderIsASendingFailure) {
    // A child of an existing folder that is never created, so only its last part is missing.
    const std::string missing = (pickup_.Path() / "not-there").string();
    install_.WriteSettings(PickupSection("Drop", missing));
    SendRequest request;
    request.MailServer = "Drop";
    EXPECT_FALSE(Send(request));
    // The same number as for a recipient refused over SMTP: to the caller, both are failures of
    // the sending stage.
    EXPECT_EQ(error_.Number, 50039);
    EXPECT_EQ(error_.Description, "Error sending email.\r\nError emailing to to@example.com. The pickup folder " +
                                      missing + " does not exist or is not a folder.");
}

TEST_F(MailPickupTest, ALargeMessageIsStreamedAndArrivesWholeInEveryCopyAndEveryFolder) {
    // Past the stream size the message is written as it is sent, once for
    // each copy; a text file's character set is read piece by piece.
    const SmtpServer server;
    install_.WriteSettings(SmtpSection("Main", server.Port()) + PickupSection("Drop", pickup_.Path().string()));
    const TempFolder files;
    // One byte over the limit, the smallest size that counts as above it.
    const std::size_t size = MimeMessage::kStreamAboveBytes + 1;
    std::string utf8(size, 'a');
    // The two bytes of é land at offsets 262143 and 262144, so a first piece of 262144 bytes ends
    // in the middle of a character. Two bytes replace two, which keeps the size.
    utf8.replace(256 * 1024 - 1, 2, "\xC3\xA9");  // across the first piece's end
    std::string latin = utf8;
    // 0xE9 opens a three-byte UTF-8 sequence, but an 'a' follows. A check of the first piece alone
    // would still take the file for UTF-8.
    latin[size - 10] = '\xE9';  // no UTF-8, far past the first piece
    // The rest is single-byte text, so the byte order mark alone has to yield utf-16. It stays
    // part of the body that is compared.
    const std::string wide = std::string("\xFF\xFE", 2) + latin;
    SendRequest request;
    request.Recipients = "a@example.com;b@example.com";
    request.OnePerRecipient = true;
    request.Attachments = files.Write("utf8.csv", utf8).string() + ";" + files.Write("latin.txt", latin).string() +
                          ";" + files.Write("wide.csv", wide).string();
    SendRequest viaPickup = request;
    viaPickup.MailServer = "Drop";
    ASSERT_TRUE(Send(request)) << error_.Description;
    ASSERT_TRUE(Send(viaPickup)) << error_.Description;

    const std::vector<ReceivedMessage> received = server.Messages();
    ASSERT_EQ(received.size(), 2u);
    for (const ReceivedMessage& message : received) {
        const std::vector<const MimeNode*> leaves = message.Message.Leaves();
        // Leaf 0 is the message text; the attachments follow in the order of the request.
        ASSERT_EQ(leaves.size(), 4u);
        EXPECT_EQ(leaves[1]->Body, utf8);
        EXPECT_EQ(Lower(leaves[1]->Charset), "utf-8");
        EXPECT_EQ(leaves[2]->Body, latin);
        // With no character set recognised, the part carries none rather than a guess.
        EXPECT_EQ(leaves[2]->Charset, "");
        EXPECT_EQ(leaves[3]->Body, wide);
        EXPECT_EQ(Lower(leaves[3]->Charset), "utf-16");
    }
    const std::vector<fs::path> dropped = FilesIn(pickup_.Path());
    ASSERT_EQ(dropped.size(), 2u);
    for (const fs::path& file : dropped) {
        const MimeNode copy = ReadMessageFile(file);
        // File order says nothing about which copy is which, so To pairs each file with its SMTP
        // copy: a match with received[0] selects index 0, otherwise 1.
        const bool toA = copy.Header("To") == received[0].Message.Header("To");
        ExpectSameMessage(received[toA ? 0 : 1].Message, copy);
    }
    // Nothing is spooled on the way.
    const fs::path temp = install_.Folder().Path() / "Temp";
    // The exists test has to come first, because FilesIn throws on a missing folder.
    EXPECT_TRUE(!fs::exists(temp) || FilesIn(temp).empty());
}

}  // namespace
}  // namespace pellora::test
