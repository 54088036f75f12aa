/*
 * Checks how GetDef finds, parses and overrides the XML definition file of a kind such as PDF or
 * QUEUE, and how the GetAttribute readers turn attributes into text, numbers and switches. The
 * lookup and override tests fill a temporary installation folder, pass a reference such as
 * "Monthly;//page/@orientation=landscape" through Load to GetDef, and then read the document back
 * by XPath or compare the number, source and description of the error raised. The reader tests
 * work on a small document held in memory. The last group loads the default files of the source
 * tree, so an edit to those files can fail it without any change to the code.
 */
#include "server/settings/Definitions.h"

#include "common/Error.h"
#include "support/CaughtError.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace pellora {
namespace {

using test::CaughtError;

// pugixml gives null handles for a missing root or attribute and an empty string as their value,
// so a document without an id yields "" here instead of a crash.
std::string RootId(const pugi::xml_document& document) {
    return document.document_element().attribute("id").value();
}

// An installation folder whose PDFDefinitions hold a default file with a page
// element to override.
class DefinitionFolder : public ::testing::Test {
protected:
    // The id marks the default file, so a test can tell it from the other files it writes. None of
    // its elements is called Monthly, which the fallback test below relies on.
    static constexpr const char* kDefault =
        R"(<doc id="default"><page orientation="portrait"/><page orientation="second"/></doc>)";

    // gtest makes a new fixture object for each test, so the default file is written anew before
    // each body runs. Tests that need a folder without it use plain TEST and a TempFolder of their
    // own.
    void SetUp() override { Write("PDFDefinitions/defaultPDF.xml", kDefault); }

    fs::path Write(const std::string& relative, const std::string& content) const {
        return folder_.Write(relative, content);
    }
    pugi::xml_document Load(const std::string& reference, const std::string& kind = "PDF") const {
        return GetDef(install_, reference, kind);
    }
    // Goes through Load, so an error is provoked by exactly the same call that the successful
    // tests make.
    PelloraError LoadError(const std::string& reference, const std::string& kind = "PDF") const {
        return CaughtError([&] { Load(reference, kind); });
    }

private:
    test::TempFolder folder_;
    // Must stay below folder_: members are built in the order of their declaration, and this
    // initialiser calls folder_.Path().
    InstallFolder install_{folder_.Path()};
};

// ---- Which file a reference loads ----------------------------------------

struct LookupCase {
    std::vector<std::string> files;  // written below the installation folder
    std::string reference;
    std::string expectedId;
};
// gtest finds PrintTo through the namespace of its argument, so it has to stay beside LookupCase.
// With it a failed case is shown by its reference instead of as a dump of the struct's bytes.
void PrintTo(const LookupCase& c, std::ostream* out) { *out << '"' << c.reference << '"'; }

class DefinitionLookup : public DefinitionFolder,
                         public ::testing::WithParamInterface<LookupCase> {};

// Each file is given its own relative path as the id of its root, so the id read back names the
// file that was chosen. With both Monthly and Monthly.xml on disk, the reference "Monthly" must
// give "PDFDefinitions/Monthly".
TEST_P(DefinitionLookup, LoadsTheFirstFileThatExists) {
    for (const std::string& file : GetParam().files)
        Write(file, "<doc id=\"" + file + "\"/>");
    EXPECT_EQ(RootId(Load(GetParam().reference)), GetParam().expectedId) << GetParam().reference;
}

// Together the cases fix the order of the search: the name exactly as given comes first, then the
// name with .xml added. An empty reference goes to the default file even though Monthly.xml lies
// beside it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefinitionLookup,
    ::testing::Values(
        LookupCase{{"PDFDefinitions/Monthly.xml"}, "Monthly", "PDFDefinitions/Monthly.xml"},
        LookupCase{{"PDFDefinitions/Monthly"}, "Monthly", "PDFDefinitions/Monthly"},
        LookupCase{{"PDFDefinitions/Monthly", "PDFDefinitions/Monthly.xml"}, "Monthly",
                   "PDFDefinitions/Monthly"},
        LookupCase{{"PDFDefinitions/Monthly.xml"}, "Monthly.xml", "PDFDefinitions/Monthly.xml"},
        LookupCase{{"PDFDefinitions/Monthly.xml"}, "", "default"},
        // A folder of that name is not a definition file.
        LookupCase{{"PDFDefinitions/Monthly/x", "PDFDefinitions/Monthly.xml"}, "Monthly",
                   "PDFDefinitions/Monthly.xml"}));

// Uses its own folder because the fixture would already have created PDFDefinitions in its usual
// spelling. On a file system that tells case apart, this passes only if GetDef compares folder and
// file names without regard to case.
TEST(DefinitionNames, FolderAndFileAreFoundWithoutRegardToCase) {
    test::TempFolder folder;
    folder.Write("pdfdefinitions/MONTHLY.XML", R"(<doc id="monthly"/>)");
    folder.Write("pdfdefinitions/DEFAULTpdf.xml", R"(<doc id="default"/>)");
    const InstallFolder install(folder.Path());
    EXPECT_EQ(RootId(GetDef(install, "Monthly", "PDF")), "monthly");
    EXPECT_EQ(RootId(GetDef(install, "", "PDF")), "default");
}

// With no Monthly file, the default is loaded and "Monthly" is taken as an override expression. It
// selects nothing in that document, hence 50343 and a description about an expression instead of a
// missing file.
TEST_F(DefinitionFolder, MissingNameFallsBackToDefaultAndFailsAsAnOverride) {
    const PelloraError error = LoadError("Monthly");
    EXPECT_EQ(error.Number(), 50343);
    EXPECT_EQ(error.Source(), "Pellora.EXE, Utilities, GetDef");
    EXPECT_EQ(error.Description(),
              "Expression Monthly did not find any matches in the PDF definition file");
}

// QUEUE has a folder that lacks a default file, while PDF and ContentPath have no folder at all;
// both situations must give the same error. The source carries the kind here, for example
// GetQUEUEDef, whereas the other GetDef errors in these tests say plain GetDef.
TEST(DefinitionNames, NoFileAtAllGivesNotFoundNamingTheKind) {
    test::TempFolder folder;
    folder.Write("QUEUEDefinitions/Other.xml", "<queue/>");
    const InstallFolder install(folder.Path());
    // The loop variable is a std::string, not a const char*, so that the concatenations below
    // compile.
    for (const std::string kind : {"PDF", "QUEUE", "ContentPath"}) {
        const PelloraError error = CaughtError([&] { GetDef(install, "", kind); });
        EXPECT_EQ(error.Number(), 50344) << kind;
        EXPECT_EQ(error.Source(), "Pellora.EXE, Utilities, Get" + kind + "Def");
        EXPECT_EQ(error.Description(), kind + " definition file not found");
    }
}

// A name comes from a request and must never reach outside its kind's
// folder: such a name is tried as an override of the default instead.
struct UnsafeNameCase {
    std::string reference;
    int expectedNumber;
};
void PrintTo(const UnsafeNameCase& c, std::ostream* out) { *out << '"' << c.reference << '"'; }

class UnsafeDefinitionName : public DefinitionFolder,
                             public ::testing::WithParamInterface<UnsafeNameCase> {};

// The files are planted so that a reference followed as a path would find something, with or
// without .xml: "../secret" would reach secret.xml, "a/b" the nested file, and "." plus .xml is
// "..xml". Any such load would succeed, so getting the expected error shows that the name was not
// used as a path.
TEST_P(UnsafeDefinitionName, NeverLoadsAFileOutsideTheFolder) {
    Write("secret.xml", R"(<doc id="outside"/>)");
    Write("secret", R"(<doc id="outside"/>)");
    Write("PDFDefinitions/a/b.xml", R"(<doc id="nested"/>)");
    Write("PDFDefinitions/a/b", R"(<doc id="nested"/>)");
    Write("PDFDefinitions/..xml", R"(<doc id="dot"/>)");
    Write("PDFDefinitions/...xml", R"(<doc id="dotdot"/>)");
    EXPECT_EQ(LoadError(GetParam().reference).Number(), GetParam().expectedNumber)
        << GetParam().reference;
}

// The number shows how each name fared as an XPath search on the default document. "a/b" and
// "../secret" are valid but match nothing, giving 50343. "." and ".." select something that is not
// an attribute, giving 50345. A backslash has no place in XPath, so those two do not compile and
// give 50347.
INSTANTIATE_TEST_SUITE_P(Cases, UnsafeDefinitionName,
                         ::testing::Values(UnsafeNameCase{".", 50345},     // //. is the document
                                           UnsafeNameCase{"..", 50345},    // //.. likewise
                                           UnsafeNameCase{"a/b", 50343},
                                           UnsafeNameCase{"a\\b", 50347},
                                           UnsafeNameCase{"../secret", 50343},
                                           UnsafeNameCase{"..\\secret", 50347}));

// ---- Overrides -----------------------------------------------------------

struct OverrideCase {
    // The whole reference as GetDef receives it: an optional file name, then overrides separated
    // by semicolons.
    std::string reference;
    std::string path;  // attribute to read back
    std::string expected;
};
void PrintTo(const OverrideCase& c, std::ostream* out) { *out << '"' << c.reference << '"'; }

class DefinitionOverride : public DefinitionFolder,
                           public ::testing::WithParamInterface<OverrideCase> {};

// The reference is applied to a Monthly file with two page elements, so a case can read the second
// one and see that only the first match was changed.
TEST_P(DefinitionOverride, ChangesTheFirstMatchingAttribute) {
    Write("PDFDefinitions/Monthly.xml",
          R"(<doc id="monthly"><page orientation="portrait" title="t"/>)"
          R"(<page orientation="second"/><page_setup x="0"/></doc>)");
    const pugi::xml_document document = Load(GetParam().reference);
    EXPECT_EQ(std::string(document.select_node(GetParam().path.c_str()).attribute().value()),
              GetParam().expected)
        << GetParam().reference;
}

// An override is split at its first "=", so "//page/@title=a=b" sets the title to "a=b", and one
// without "=" sets an empty value. Spaces in the path become underscores, which is how "page
// setup" reaches page_setup. Overrides run from left to right: with a and then b for the same
// attribute, b remains. A bare "//" changes nothing, and extra leading slashes do no harm.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefinitionOverride,
    ::testing::Values(
        OverrideCase{"Monthly;//page/@orientation=landscape", "//page/@orientation", "landscape"},
        OverrideCase{"Monthly;//page/@orientation", "//page/@orientation", ""},
        OverrideCase{"Monthly;//page/@orientation=x", "(//page)[2]/@orientation", "second"},
        OverrideCase{"Monthly;//page setup/@x=1", "//page_setup/@x", "1"},
        OverrideCase{"Monthly;//page/@title=a=b", "//page/@title", "a=b"},
        OverrideCase{"Monthly;////page/@title=abs", "//page/@title", "abs"},
        OverrideCase{"Monthly;//page/@orientation=a;//page/@orientation=b", "//page/@orientation",
                     "b"},
        OverrideCase{"Monthly;//", "//page/@orientation", "portrait"},
        // Without a named file the first part is itself an override of the default.
        OverrideCase{"page/@orientation=landscape", "//doc/@id", "default"},
        OverrideCase{"page/@orientation=landscape", "//page/@orientation", "landscape"},
        OverrideCase{";//page/@orientation=landscape", "//page/@orientation", "landscape"}));

// Compares the file's bytes before and after a load with an override, then loads again without
// one. The second load guards against a changed document being kept and handed out to later
// callers.
TEST_F(DefinitionFolder, OverridesLeaveTheFileUnchanged) {
    const fs::path file = Write("PDFDefinitions/Monthly.xml", R"(<doc><page orientation="p"/></doc>)");
    const std::string before = test::ReadFile(file);
    Load("Monthly;//page/@orientation=landscape");
    EXPECT_EQ(test::ReadFile(file), before);
    EXPECT_EQ(std::string(Load("Monthly").select_node("//page/@orientation").attribute().value()),
              "p");
}

struct OverrideErrorCase {
    std::string reference;
    int number;
    std::string description;
};
void PrintTo(const OverrideErrorCase& c, std::ostream* out) { *out << '"' << c.reference << '"'; }

class DefinitionOverrideError : public DefinitionFolder,
                                public ::testing::WithParamInterface<OverrideErrorCase> {};

// The references start with ";", so no file is named and the overrides run on the default
// document. The description is compared in full, since it is the part that tells the user which
// expression failed.
TEST_P(DefinitionOverrideError, FailsWithTheExpressionInTheDescription) {
    const PelloraError error = LoadError(GetParam().reference);
    EXPECT_EQ(error.Number(), GetParam().number) << GetParam().reference;
    EXPECT_EQ(error.Source(), "Pellora.EXE, Utilities, GetDef");
    EXPECT_EQ(error.Description(), GetParam().description);
}

// These two messages quote the expression without its leading "//" and without "=value", and with
// spaces already turned into underscores: ";//no such/@x=1" is reported as "no_such/@x".
// "//page=x" finds an element, but only an attribute can take a value, so it counts as malformed
// and not as unmatched.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefinitionOverrideError,
    ::testing::Values(
        OverrideErrorCase{";//page=x", 50345,
                          "Expression page is malformed. The correct format is "
                          "//element[/element/...]/@attribute=value"},
        OverrideErrorCase{";//missing/@x=1", 50343,
                          "Expression missing/@x did not find any matches in the PDF definition "
                          "file"},
        OverrideErrorCase{";//no such/@x=1", 50343,
                          "Expression no_such/@x did not find any matches in the PDF definition "
                          "file"}));

// Asks pugixml itself for the reason, so the expected text follows the library that is linked in
// and is not copied into the test. The final return is reached only if the search compiles, and
// then the comparison in the caller fails visibly.
std::string XPathCompileError(const std::string& search) {
    try {
        pugi::xpath_query query(search.c_str());
    } catch (const pugi::xpath_exception& error) {
        return error.result().description();
    }
    return "(compiles)";
}

TEST_F(DefinitionFolder, InvalidSearchNamesTheSearchTextAndTheXmlReason) {
    // An unclosed bracket, a function call where a step is expected, and a backslash. Unlike the
    // 50343 and 50345 messages, the one for 50347 quotes the search with its leading "//".
    for (const std::string search : {"//page[/@x", "//count(page)", "//a\\b"}) {
        const PelloraError error = LoadError(";" + search + "=1");
        EXPECT_EQ(error.Number(), 50347) << search;
        EXPECT_EQ(error.Source(), "Pellora.EXE, Utilities, GetDef");
        EXPECT_EQ(error.Description(),
                  "Could not run search expression " + search + ": " + XPathCompileError(search));
    }
}

// ---- Files that must not load --------------------------------------------

class IllFormedDefinition : public DefinitionFolder,
                            public ::testing::WithParamInterface<std::string> {};

// The default file is present in this fixture, yet Bad.xml must end in an error. Falling back is
// for names without a file; a file that exists but cannot be used must not be silently replaced by
// the default.
TEST_P(IllFormedDefinition, GivesCouldNotLoad) {
    Write("PDFDefinitions/Bad.xml", GetParam());
    const PelloraError error = LoadError("Bad");
    EXPECT_EQ(error.Number(), 50346);
    EXPECT_EQ(error.Source(), "Pellora.EXE, Utilities, GetDef");
    EXPECT_EQ(error.Description(), "Could not load PDF definition file");
}

// The parser's own result is not enough for some of these: pugixml accepts a second root element
// and skips text outside the root. A loader that dropped its additional checks would let
// "<doc/><doc/>" and "<doc/>trailing" through.
INSTANTIATE_TEST_SUITE_P(Cases, IllFormedDefinition,
                         ::testing::Values("", "   ", "plain text", "<doc>", "<doc></page>",
                                           "<doc a='1></doc>", "<doc/><doc/>", "<doc/>trailing",
                                           "lead<doc/>", "<![CDATA[x]]><doc/>",
                                           "<doc><!-- open </doc>"));

// Ten levels of ten references each: 10^10 characters if expanded.
std::string EntityBomb() {
    std::string dtd = R"(<!ENTITY e0 "xxxxxxxxxx">)";
    // Each entity refers ten times to the one a level below, so e1 stands for 100 characters, e2
    // for 1,000 and so on up to e9. The text itself stays below a kilobyte, so the size limit on
    // files cannot be what stops it.
    for (int level = 1; level <= 9; ++level) {
        std::string references;
        for (int i = 0; i < 10; ++i) references += "&e" + std::to_string(level - 1) + ";";
        dtd += "<!ENTITY e" + std::to_string(level) + " \"" + references + "\">";
    }
    // The top entity is used both in an attribute and in the text, because a parser could treat
    // the two places differently.
    return "<?xml version=\"1.0\"?><!DOCTYPE doc [" + dtd + "]><doc a=\"&e9;\">&e9;</doc>";
}

// Two outcomes are accepted: the document loads with its references left as they are, or it is
// refused with 50346.
TEST_F(DefinitionFolder, EntityBombIsNotExpanded) {
    Write("PDFDefinitions/Bomb.xml", EntityBomb());
    try {
        const pugi::xml_document document = Load("Bomb");
        // An unexpanded "&e9;" has 4 characters, while expanding even e1 would give 100 and fail
        // the check.
        EXPECT_LT(std::string(document.document_element().attribute("a").value()).size(), 100u);
        EXPECT_LT(std::string(document.document_element().text().get()).size(), 100u);
    } catch (const PelloraError& error) {
        EXPECT_EQ(error.Number(), 50346);
    }
}

// Blanks after the root keep the document well formed, so size is the only difference between the
// two files. The root takes 15 bytes and is padded with the limit minus 15 blanks, which gives
// exactly the limit; one more blank has to be refused.
TEST_F(DefinitionFolder, FileAtTheSizeLimitLoadsAndOneByteMoreIsRefused) {
    const std::string root = R"(<doc id="big"/>)";
    std::string text = root + std::string(kMaxDefinitionFileBytes - root.size(), ' ');
    Write("PDFDefinitions/Limit.xml", text);
    EXPECT_EQ(RootId(Load("Limit")), "big");
    Write("PDFDefinitions/Over.xml", text + ' ');
    EXPECT_EQ(LoadError("Over").Number(), 50346);
}

// "<doc>" followed by zero bytes is ill formed in any case and would give 50346 even after a full
// read. The error number therefore proves little here, and the time limit is what shows that the
// size is checked first.
TEST_F(DefinitionFolder, HugeFileIsRefusedWithoutReadingIt) {
    const fs::path file = Write("PDFDefinitions/Huge.xml", "<doc>");
    fs::resize_file(file, 50u * 1024u * 1024u);  // sparse: nothing is written
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LoadError("Huge").Number(), 50346);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// ---- Attribute readers ---------------------------------------------------

class AttributeReaders : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so the readers are not run on
        // an empty document. The loose "text" is there for the "//doc/text()" case to select.
        ASSERT_TRUE(document_.load_string(
            R"(<doc><page orientation="landscape" empty="" size="12.5" flag="1"/><blank/>)"
            R"(<page orientation="second"/>text</doc>)"));
    }
    // Parsed again for each test, so the tests that overwrite the flag attribute do not affect one
    // another.
    pugi::xml_document document_;
};

struct TextCase {
    std::string expression, attribute, defaultValue, expected;
};

// An element that is not found gives "" and the default is ignored. For an element that is found,
// an attribute that is absent or empty gives the default. A caller therefore cannot tell an empty
// attribute from an absent one.
TEST_F(AttributeReaders, GetAttributeAppliesItsDefaultOnlyWhenTheElementExists) {
    const std::vector<TextCase> cases = {
        {"//page", "orientation", "{", "landscape"},  // first match wins
        {"//missing", "orientation", "{", ""},
        {"//blank", "orientation", "{", "{"},
        {"//page", "empty", "{", "{"},
        {"//page", "absent", "", ""},
        {"(//page)[2]", "orientation", "{", "second"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(GetAttribute(document_, c.expression, c.attribute, c.defaultValue), c.expected)
            << c.expression << " @" << c.attribute;
}

// These select an attribute, the document, a text node or a number, or do not compile, and they
// share one error. That differs from "//missing", which is a proper element search without a match
// and gives "" instead.
TEST_F(AttributeReaders, GetAttributeRefusesExpressionsThatDoNotSelectAnElement) {
    for (const std::string expression :
         {"//page/@orientation", "/", "//doc/text()", "//page[", "count(//page)", ""}) {
        const PelloraError error =
            CaughtError([&] { GetAttribute(document_, expression, "orientation", "x"); });
        EXPECT_EQ(error.Number(), kErrorBadAttributeExpression) << expression;
        EXPECT_EQ(error.Source(), "Pellora.EXE, Utilities, GetAttribute");
        EXPECT_NE(error.Description().find(expression), std::string::npos) << expression;
    }
}

// Unlike GetAttribute, this reader also returns the default when the element itself is missing.
TEST_F(AttributeReaders, GetAttributeDoubleReadsNumbersAndDefaultsWhenMissing) {
    EXPECT_DOUBLE_EQ(GetAttributeDouble(document_, "//page", "size", 3), 12.5);
    EXPECT_DOUBLE_EQ(GetAttributeDouble(document_, "//page", "empty", 3), 3);
    EXPECT_DOUBLE_EQ(GetAttributeDouble(document_, "//page", "absent", 3), 3);
    EXPECT_DOUBLE_EQ(GetAttributeDouble(document_, "//missing", "size", 3), 3);
}

// The text is compared as a number and not as a string, so "1.0" and " 1 " count as true, while 2
// and -1 are false.
TEST_F(AttributeReaders, GetAttributeBooleanIsTrueExactlyForOne) {
    // A pugixml node is a handle into document_, so the values set below are what the readers see.
    pugi::xml_node page = document_.select_node("//page").node();
    const std::vector<std::pair<std::string, bool>> cases = {
        {"1", true}, {"0", false}, {"2", false}, {"1.0", true}, {" 1 ", true}, {"-1", false}};
    // The opposite of the expected result is passed as the default, so a reader that merely
    // returned its default would fail each case.
    for (const auto& [text, expected] : cases) {
        page.attribute("flag").set_value(text.c_str());
        EXPECT_EQ(GetAttributeBoolean(document_, "//page", "flag", !expected), expected) << text;
    }
    for (const bool defaultValue : {true, false}) {
        EXPECT_EQ(GetAttributeBoolean(document_, "//page", "empty", defaultValue), defaultValue);
        EXPECT_EQ(GetAttributeBoolean(document_, "//missing", "flag", defaultValue), defaultValue);
    }
}

// A single blank is an error here, although an empty attribute gives the default: only a truly
// empty value counts as not set. The two sources are compared exactly and have no comma after
// Utilities, unlike that of GetAttribute.
TEST_F(AttributeReaders, NonNumericTextFailsEachReaderWithItsOwnError) {
    pugi::xml_node page = document_.select_node("//page").node();
    for (const std::string text : {"yes", "true", "12px", " "}) {
        page.attribute("flag").set_value(text.c_str());
        const PelloraError doubleError =
            CaughtError([&] { GetAttributeDouble(document_, "//page", "flag", 0); });
        EXPECT_EQ(doubleError.Number(), 50303) << text;
        EXPECT_EQ(doubleError.Source(), "Pellora.EXE, Utilities GetAttributeDouble");
        EXPECT_EQ(doubleError.Description(), "Attribute flag has an invalid value");

        const PelloraError booleanError =
            CaughtError([&] { GetAttributeBoolean(document_, "//page", "flag", false); });
        EXPECT_EQ(booleanError.Number(), 50304) << text;
        EXPECT_EQ(booleanError.Source(), "Pellora.EXE, Utilities GetAttributeBoolean");
        EXPECT_EQ(booleanError.Description(), "Attribute flag has an invalid value");
    }
}

// ---- The definitions that ship with the installation ---------------------

struct ShippedElement {
    std::string kind;
    std::string expression;
    std::vector<std::string> attributes;  // every attribute its readers ask for
};

// Two colours for each of five parts, ten keys in all, that the XLS and DOC rows below share. Font
// names are not shared, since XLS asks for titlefontname and DOC for titlefont.
const std::vector<std::string> kColourKeys = {
    "titlecolor",         "titlebackgroundcolor",      "commentscolor",
    "commentsbackgroundcolor", "gridheadercolor",      "gridheaderbackgroundcolor",
    "griddetailcolor",    "griddetailbackgroundcolor", "footnotecolor",
    "footnotebackgroundcolor"};
const std::vector<std::string> kSizeAndEmphasisKeys = {
    "titlefontsize", "commentsfontsize", "gridheaderfontsize", "griddetailfontsize",
    "footnotefontsize", "titlebold", "titleitalic", "commentsbold", "commentsitalic",
    "gridheaderbold", "gridheaderitalic", "griddetailbold", "griddetailitalic", "footnotebold",
    "footnoteitalic"};

// Joins the groups in order and keeps duplicates. For XLS that makes 10 + 15 + 6 = 31 attributes,
// for DOC 10 + 15 + 12 = 37.
std::vector<std::string> Join(std::vector<std::vector<std::string>> groups) {
    std::vector<std::string> all;
    for (const auto& group : groups) all.insert(all.end(), group.begin(), group.end());
    return all;
}

// This table is kept by hand. When a reader starts to ask for another attribute, it needs an entry
// here, or the test below will not notice that the shipped file lacks it.
std::vector<ShippedElement> ShippedElements() {
    const std::vector<std::string> item = {"display", "format"};
    return {
        {"PDF", "//doc",
         {"papersize", "paperwidth", "paperlength", "orientation", "sizetocontent", "compress",
          "margins"}},
        {"PDF", "//doc/title", {"isbold", "fontsize", "bottommargin"}},
        {"PDF", "//doc/comments", {"isbold", "fontsize", "bottommargin"}},
        {"PDF", "//doc/grid", {"isbold", "isheaderbold", "fontsize", "bottommargin", "repeatheader"}},
        {"PDF", "//doc/footnote", {"isbold", "fontsize", "bottommargin"}},
        {"PDF", "//doc/header", {"isbold", "fontsize"}},
        {"PDF", "//doc/footer", {"isbold", "fontsize"}},
        {"PDF", "//doc/header/datetime", item},
        {"PDF", "//doc/footer/datetime", item},
        {"PDF", "//doc/header/pagenumbers", item},
        {"PDF", "//doc/footer/pagenumbers", item},
        {"PDF", "//doc/header/customtext", {"display", "text"}},
        {"PDF", "//doc/footer/customtext", {"display", "text"}},
        {"XLS", "//format",
         Join({kColourKeys, kSizeAndEmphasisKeys,
               {"titlefontname", "commentsfontname", "gridheaderfontname", "griddetailfontname",
                "footnotefontname", "righttoleft"}})},
        {"DOC", "//format",
         Join({kColourKeys, kSizeAndEmphasisKeys,
               {"titlefont", "commentsfont", "gridheaderfont", "griddetailfont", "footnotefont",
                "margintop", "marginbottom", "marginleft", "margintight", "paperwidth",
                "paperheight", "orientation"}})},
        {"ZIP", "//file", {"extension", "password", "name"}},
        {"ContentPath", "//path", {"username", "password"}},
        {"ContentPath", "//content", {"attach"}},
        {"ContentPath", "//tags", {"contentfolder", "contentbaseurl", "others"}},
        {"MergeFromQuery", "//merge", {"startdelimiter", "enddelimiter"}},
        {"QUEUE", "//queue",
         {"title", "body", "frequency", "every", "days", "occurstype", "occursonce",
          "occursevery", "span", "starttime", "endtime", "startdate", "hasenddate", "enddate",
          "queuebydefault", "queuebydefaultfilter", "queuebydefaultservers"}},
    };
}

// PELLORA_SOURCE_DIR has to be defined by the build as a string literal. The folder is part of the
// source tree, so tests must only read from it.
InstallFolder ShippedInstallFolder() { return InstallFolder(fs::path(PELLORA_SOURCE_DIR) / "install"); }

// An absent attribute would otherwise go unnoticed, because the readers quietly return their
// default for it. Presence is enough here; an empty value passes too.
TEST(ShippedDefinitions, EveryDefaultFileLoadsAndHoldsWhatItsReadersAskFor) {
    const InstallFolder install = ShippedInstallFolder();
    for (const ShippedElement& element : ShippedElements()) {
        const pugi::xml_document document = GetDef(install, "", element.kind);
        const pugi::xml_node node = document.select_node(element.expression.c_str()).node();
        // Stops the test at once when the element is missing, whereas the attribute checks carry
        // on, so one run lists all that an element lacks.
        ASSERT_TRUE(node) << element.kind << " " << element.expression;
        for (const std::string& attribute : element.attributes)
            EXPECT_TRUE(node.attribute(attribute.c_str()))
                << element.kind << " " << element.expression << " lacks " << attribute;
    }
}

// The no-throw checks only show that the text is numeric, as a missing attribute would return the
// default without an error. The value checks after them close that gap by passing defaults that
// differ from the expected value, such as -1 where 18 is expected.
TEST(ShippedDefinitions, NumbersAndSwitchesReadThroughTheirReaders) {
    const InstallFolder install = ShippedInstallFolder();
    const pugi::xml_document pdf = GetDef(install, "", "PDF");
    for (const char* element : {"//doc/title", "//doc/comments", "//doc/grid", "//doc/footnote",
                                "//doc/header", "//doc/footer"}) {
        EXPECT_NO_THROW(GetAttributeDouble(pdf, element, "fontsize", -1)) << element;
        EXPECT_NO_THROW(GetAttributeBoolean(pdf, element, "isbold", false)) << element;
    }
    EXPECT_DOUBLE_EQ(GetAttributeDouble(pdf, "//doc/title", "fontsize", -1), 18);
    EXPECT_TRUE(GetAttributeBoolean(pdf, "//doc/grid", "repeatheader", false));
    EXPECT_FALSE(GetAttributeBoolean(pdf, "//doc", "compress", true));

    // The two format files differ where their readers' defaults differ.
    const pugi::xml_document doc = GetDef(install, "", "DOC");
    const pugi::xml_document xls = GetDef(install, "", "XLS");
    EXPECT_DOUBLE_EQ(GetAttributeDouble(doc, "//format", "titlefontsize", -1), 14);
    EXPECT_DOUBLE_EQ(GetAttributeDouble(xls, "//format", "titlefontsize", -1), 12);
    EXPECT_EQ(GetAttribute(doc, "//format", "gridheaderbackgroundcolor", ""),
              "\\red200\\green200\\blue200");
    EXPECT_EQ(GetAttribute(xls, "//format", "gridheaderbackgroundcolor", ""),
              "\\red255\\green255\\blue255");
    EXPECT_DOUBLE_EQ(GetAttributeDouble(doc, "//format", "paperwidth", -1), 8.5);
    EXPECT_DOUBLE_EQ(GetAttributeDouble(doc, "//format", "margintight", -1), 1);
    EXPECT_TRUE(GetAttributeBoolean(xls, "//format", "gridheaderbold", false));
    EXPECT_FALSE(GetAttributeBoolean(xls, "//format", "righttoleft", true));
}

// Passing "" or -1 as the default makes sure that the values come from the shipped files and not
// from the readers.
TEST(ShippedDefinitions, DefaultsThatOtherBehaviourDependsOn) {
    const InstallFolder install = ShippedInstallFolder();
    const pugi::xml_document merge = GetDef(install, "", "MergeFromQuery");
    EXPECT_EQ(GetAttribute(merge, "//merge", "startdelimiter", ""), "{");
    EXPECT_EQ(GetAttribute(merge, "//merge", "enddelimiter", ""), "}");
    // The default queue stands in for missing queues: it must catch nothing.
    const pugi::xml_document queue = GetDef(install, "", "QUEUE");
    EXPECT_EQ(GetAttribute(queue, "//queue", "queuebydefault", ""), "none");
    // The root must carry no attributes of its own, so the settings read through "//queue" have to
    // sit on an element below it.
    EXPECT_TRUE(queue.document_element().attributes().empty());
    EXPECT_EQ(GetAttribute(GetDef(install, "", "ZIP"), "//file", "extension", ""), "zip");
    EXPECT_EQ(GetAttribute(GetDef(install, "", "ContentPath"), "//tags", "others", ""), "absolute");
    EXPECT_DOUBLE_EQ(GetAttributeDouble(GetDef(install, "", "ContentPath"), "//content", "attach", -1),
                     0);
}

}  // namespace
}  // namespace pellora
