/*
 * Builds complete PDF documents in memory and checks them at three levels: exact bytes, internal
 * consistency, and acceptance by qpdf. A document is loaded with a definition, filled section by
 * section and then finalized, and its content is compared after that last step. The fixed clock
 * keeps the creation date the same on each run, without which the byte comparison couldn't hold.
 * Object numbers follow the order of creation, so many expectations depend on it.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <regex>

#include "DocumentTestSupport.h"
#include "server/documents/PDFDoc.h"
#include "support/TempFolder.h"

namespace pellora {
namespace {

using test::CountOf;
using test::FixedTime;
using test::MakeDoc;
using test::ParseXml;
using test::RunCommand;
using test::ShellQuote;


// Two grid pages under a title, with a footer.
std::unique_ptr<PDFDoc> TwoPageDoc(const std::string& compress) {
    // The raw string is closed and reopened around the value, so "1" gives compress="1".
    auto doc = MakeDoc(R"(<doc papersize="Letter" compress=")" + compress +
                       R"("><footer><pagenumbers display="center"/></footer></doc>)");
    doc->StartNewSection();
    doc->StartObject(kParagraphTitle, "Orders");
    doc->StartObject(kParagraphGrid, "");
    // At the default sizes, 100 lines are too many for one Letter page and fit on two; the page
    // numbers and object numbers expected below rely on that.
    for (int i = 0; i < 100; ++i) doc->AddText("order " + std::to_string(i));
    doc->FinalizeDocument();
    return doc;
}

// Every cross-reference entry points at its object's number line, startxref
// at the table, and the file ends in %%EOF without a line end.
void ExpectConsistentFile(const std::string& pdf) {
    // The header is 17 bytes: 10 for the version line, then a percent sign, 4 bytes above 127 and
    // a line end. The high bytes mark the file as binary. A failed ASSERT leaves this helper but
    // not the test that called it.
    ASSERT_EQ(pdf.substr(0, 17), "%PDF-1.3\r\n%\x89\xC3\x88\xC3\r\n");
    EXPECT_EQ(pdf.substr(17, 8), "1 0 obj\r");
    ASSERT_TRUE(pdf.ends_with("\r\n%%EOF"));
    const std::size_t startxrefAt = pdf.rfind("startxref\r\n");
    ASSERT_NE(startxrefAt, std::string::npos);
    // "startxref" and its line end take 11 bytes; stoul stops at the end of the digits.
    const std::size_t xrefStart = std::stoul(pdf.substr(startxrefAt + 11));
    ASSERT_EQ(pdf.substr(xrefStart, 6), "xref\r\n");
    std::smatch header;
    const std::string table = pdf.substr(xrefStart);
    ASSERT_TRUE(std::regex_search(table, header, std::regex("^xref\r\n0 (\\d+)\r\n")));
    // The size counts entry 0, the head of the free list, so real objects run from 1 to size - 1.
    const int size = std::stoi(header[1]);
    std::size_t entry = xrefStart + header.length(0);
    EXPECT_EQ(pdf.substr(entry, 20), "0000000000 65535 f\r\n");
    for (int id = 1; id < size; ++id) {
        // Entries are exactly 20 bytes: 10 digits, a space, 5 digits, a space, a letter and a line
        // end. Moving on first skips entry 0 in the first round and leaves the last entry current
        // after the loop.
        entry += 20;
        const std::string line = pdf.substr(entry, 20);
        ASSERT_TRUE(line.ends_with(" 00000 n\r\n")) << line;
        const std::size_t offset = std::stoul(line.substr(0, 10));
        // The 8 covers " 0 obj" and its line end, so 10 bytes are compared for object 10. An
        // offset wrong by a single byte fails.
        EXPECT_EQ(pdf.substr(offset, std::to_string(id).size() + 8),
                  std::to_string(id) + " 0 obj\r\n");
    }
    EXPECT_EQ(pdf.substr(entry + 20, 9), "trailer\r\n");
    EXPECT_NE(pdf.find("/Size " + std::to_string(size) + "\r\n"), std::string::npos);
}

TEST(PDFFile, EmptyDocumentByteForByte) {
    auto doc = MakeDoc(R"(<doc papersize="Letter"/>)");
    doc->FinalizeDocument();
    // The text starts at 72 from the left and at 720, which is the 792 high page less its top
    // margin. The parentheses are escaped because they delimit strings in PDF.
    const std::string stream =
        "BT\r\n/F1 12 Tf\r\n72 720 Td\r\n14 TL\r\nT* (\\(query produced no results\\)) "
        "Tj\r\nET\r\n";
    // The array is in file order and each number is one more than its index. The page tree, object
    // 6, refers ahead to page 8, so its body has to be filled in after the pages are numbered.
    const std::vector<std::string> objects = {
        "1 0 obj\r\n<<\r\n/CreationDate (D:20240307140509)\r\n/Creator (created with Pellora)\r\n>>"
        "\r\nendobj",
        "2 0 obj\r\n<<\r\n/Type /Encoding\r\n/BaseEncoding /WinAnsiEncoding\r\n>>\r\nendobj",
        "3 0 obj\r\n<<\r\n/Type /Font\r\n/Subtype /Type1\r\n/Name /F1\r\n/Encoding 2 0 R\r\n"
        "/BaseFont /Courier\r\n>>\r\nendobj",
        "4 0 obj\r\n<<\r\n/Type /Font\r\n/Subtype /Type1\r\n/Name /F2\r\n/Encoding 2 0 R\r\n"
        "/BaseFont /Courier-Bold\r\n>>\r\nendobj",
        "5 0 obj\r\n<<\r\n/ProcSet [ /PDF  /Text ]\r\n/Font << /F1 3 0 R  /F2 4 0 R "
        ">>\r\n>>\r\nendobj",
        "6 0 obj\r\n<<\r\n/Type /Pages\r\n/Kids [8 0 R]\r\n/Count 1\r\n/MediaBox [0 0 612 "
        "792]\r\n>>"
        "\r\nendobj",
        "7 0 obj\r\n<<\r\n/Length " + std::to_string(stream.size()) + "\r\n>>\r\nstream\r\n" +
            stream + "endstream\r\nendobj",
        "8 0 obj\r\n<<\r\n/Type /Page\r\n/Parent 6 0 R\r\n/Resources 5 0 R\r\n/Contents 7 0 R\r\n>>"
        "\r\nendobj",
        "9 0 obj\r\n<<\r\n/Type /Catalog\r\n/Pages 6 0 R\r\n>>\r\nendobj",
    };
    std::string expected = "%PDF-1.3\r\n%\x89\xC3\x88\xC3\r\n";
    std::string xref = "xref\r\n0 10\r\n0000000000 65535 f\r\n";
    for (const std::string& object : objects) {
        const std::string offset = std::to_string(expected.size());
        // The offset is taken before the object is appended and padded to 10 digits: the first
        // object starts at 17, written as 0000000017.
        xref += std::string(10 - offset.size(), '0') + offset + " 00000 n\r\n";
        expected += object + "\r\n";
    }
    // Measured before the table is appended, since startxref must give the table's first byte.
    const std::size_t xrefStart = expected.size();
    expected += xref +
                "trailer\r\n<<\r\n/Size 10\r\n/Root 9 0 R\r\n/Info 1 0 R\r\n>>\r\nstartxref\r\n" +
                std::to_string(xrefStart) + "\r\n%%EOF";
    EXPECT_EQ(doc->Content(), expected);
    // Index 6 is object 7. The stream's own length leaves out the closing line end, which the
    // Length entry in the file counts, hence the 2.
    EXPECT_EQ(doc->Objects()[6]->Stream()->PlainLength(),
              static_cast<std::int32_t>(stream.size() - 2));
}

TEST(PDFFile, ObjectOrderForTwoPages) {
    auto doc = TwoPageDoc("0");
    ASSERT_EQ(doc->PageCount(), 2);
    ExpectConsistentFile(doc->Content());
    // Both content streams come before both pages: 7 and 8 are streams, 9 and 10 pages, 11 the
    // catalog. Size is 12 because entry 0 counts.
    EXPECT_NE(doc->Content().find("/Kids [9 0 R 10 0 R]\r\n/Count 2\r\n"), std::string::npos);
    EXPECT_NE(doc->Content().find("9 0 obj\r\n<<\r\n/Type /Page\r\n/Parent 6 0 R\r\n"
                                  "/Resources 5 0 R\r\n/Contents 7 0 R\r\n"),
              std::string::npos);
    EXPECT_NE(doc->Content().find("10 0 obj\r\n<<\r\n/Type /Page\r\n/Parent 6 0 R\r\n"
                                  "/Resources 5 0 R\r\n/Contents 8 0 R\r\n"),
              std::string::npos);
    EXPECT_NE(doc->Content().find("/Size 12\r\n/Root 11 0 R\r\n/Info 1 0 R\r\n"),
              std::string::npos);
    EXPECT_EQ(doc->GetIDs(PDFObjectType::Page), (std::vector<std::int16_t>{9, 10}));
    EXPECT_EQ(CountOf(doc->Content(), "/Filter"), 0u);
}

TEST(PDFFile, CompressedStreamsAreDeflatedPlainText) {
    auto doc = TwoPageDoc("1");
    const std::string& pdf = doc->Content();
    ExpectConsistentFile(pdf);
    for (int id : {7, 8}) {
        // Object numbers start at 1 and the list at 0.
        const PDFStream& stream = *doc->Objects()[static_cast<std::size_t>(id - 1)]->Stream();
        const std::string dictionary = std::to_string(id) + " 0 obj\r\n<<\r\n/Length " +
                                       std::to_string(stream.CompressedLength() + 2) +
                                       "\r\n/Filter/FlateDecode\r\n>>\r\nstream\r\n";
        const std::size_t at = pdf.find(dictionary);
        ASSERT_NE(at, std::string::npos);
        const std::size_t data = at + dictionary.size();
        EXPECT_EQ(pdf.substr(data, stream.CompressedStream().size()), stream.CompressedStream());
        // 21 is the length of the text expected here, so nothing may stand between the data and
        // the end of the object.
        EXPECT_EQ(pdf.substr(data + stream.CompressedStream().size(), 21),
                  "\r\nendstream\r\nendobj\r\n");

        // The 16 spare bytes let text longer than expected be inflated and then fail the
        // comparison. uncompress takes the buffer's size in and gives the real one back, to which
        // the string is then cut.
        std::string inflated(stream.PlainStream().size() + 16, '\0');
        uLongf size = inflated.size();
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size,
                             reinterpret_cast<const Bytef*>(stream.CompressedStream().data()),
                             stream.CompressedStream().size()),
                  Z_OK);
        inflated.resize(size);
        EXPECT_EQ(inflated, stream.PlainStream());
        // Stream 7 belongs to page 1 and stream 8 to page 2. Both placeholders must be replaced by
        // now, including the total.
        EXPECT_NE(inflated.find(" - Page " + std::to_string(id - 6) + " out of 2 - "),
                  std::string::npos);
    }
}

TEST(PDFFile, FixedObjectsAreFoundByKind) {
    // Nothing is loaded or finalized here: the constructor alone creates objects 1 to 6. The page
    // tree is reserved with an empty body, since its pages don't exist yet.
    PDFDoc doc(FixedTime);
    EXPECT_EQ(doc.GetID(PDFObjectType::Information), 1);
    EXPECT_EQ(doc.GetID(PDFObjectType::Encoding), 2);
    EXPECT_EQ(doc.GetIDs(PDFObjectType::Font), (std::vector<std::int16_t>{3, 4}));
    EXPECT_EQ(doc.GetID(PDFObjectType::Resources), 5);
    EXPECT_EQ(doc.GetPDFObject(PDFObjectType::PageTree).ID(), 6);
    EXPECT_EQ(doc.GetPDFObject(PDFObjectType::PageTree).Body(), "");

    // The catalog is added when the document is finalized, so looking it up now fails. The message
    // gives the type as its number, and its trailing space is part of the comparison.
    const PelloraError id = test::CaughtError([&] { doc.GetID(PDFObjectType::Catalog); });
    EXPECT_EQ(id.Number(), 50200);
    EXPECT_EQ(id.Source(), "Pellora.EXE, PDFDoc, GetID");
    EXPECT_EQ(id.Description(), "ID for object type 0 not found ");
    const PelloraError object = test::CaughtError([&] { doc.GetPDFObject(PDFObjectType::Page); });
    EXPECT_EQ(object.Number(), 50201);
    EXPECT_EQ(object.Source(), "Pellora.EXE, PDFDoc, GetPDFObject");
    EXPECT_EQ(object.Description(), "PDFObject for object type 1 not found ");
}

TEST(PDFFile, QpdfAcceptsEveryKindOfDocument) {
    test::TempFolder folder;
    struct Case {
        std::string name;
        std::unique_ptr<PDFDoc> doc;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", MakeDoc(R"(<doc papersize="A4"/>)")});
    cases.back().doc->FinalizeDocument();
    cases.push_back({"plain", TwoPageDoc("0")});
    cases.push_back({"compressed", TwoPageDoc("1")});
    // Collects what is awkward to write: a line of 300 characters that must not wrap, an accented
    // letter, a tab, and the parentheses and backslash that need escaping. The others cover no
    // content, plain streams and compressed ones.
    auto wide = MakeDoc(R"(<doc papersize="A5" sizetocontent="1" orientation="Landscape">
        <header><datetime display="center"/><customtext display="left" text="caf&#233;"/></header>
        </doc>)");
    wide->StartNewSection();
    wide->StartObject(kParagraphComments, "tab\there (and) back\\slash\r\nnext");
    wide->StartObject(kParagraphGrid, std::string(300, '='));
    wide->FinalizeDocument();
    // The document has a single owner, so it has to be moved into the list.
    cases.push_back({"wide", std::move(wide)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder.Write(c.name + ".pdf", c.doc->Content());
        const test::CommandResult check = RunCommand("qpdf --check " + ShellQuote(path));
        EXPECT_EQ(check.ExitCode, 0) << check.Output;
        EXPECT_NE(check.Output.find("No syntax or stream encoding errors found"), std::string::npos)
            << check.Output;
        // RunCommand folds standard error into the output, so a warning is seen here wherever qpdf
        // prints it.
        EXPECT_EQ(check.Output.find("WARNING"), std::string::npos) << check.Output;
    }
}

}  // namespace
}  // namespace pellora
