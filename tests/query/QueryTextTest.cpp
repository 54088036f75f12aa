// The text helpers of the query subsystem: meta data blocks, colours, format
// settings, prohibited tokens, column naming and text conversion.
#include "server/results/Color.h"
#include "server/query/MSSQL.h"
#include "server/results/MetaData.h"
#include "server/query/QueryErrors.h"
#include "common/TextEncoding.h"

#include <gtest/gtest.h>

namespace pellora {
namespace {

using Texts = std::vector<std::string>;

// An empty start marker makes every piece between separators count. A separator at the very end
// adds no empty piece, while two in a row do. With a start marker, text outside the pairs is
// dropped: "x" and "y" vanish, and the unclosed "2" still counts because it runs to the end of the
// input.
TEST(MetaDataTest, SplitBetweenAndExtractBetween) {
    EXPECT_EQ(SplitBetween("", "a;b", ";"), (Texts{"a", "b"}));
    EXPECT_EQ(SplitBetween("", "a;b;", ";"), (Texts{"a", "b"}));
    EXPECT_EQ(SplitBetween("", "a;;b", ";"), (Texts{"a", "", "b"}));
    EXPECT_EQ(SplitBetween("", "one statement", ";"), (Texts{"one statement"}));
    EXPECT_EQ(SplitBetween("", "", ";"), Texts{});
    EXPECT_EQ(SplitBetween("<B>", "x<b>1</B>y<b>2", "</b>"), (Texts{"1", "2"}));
    EXPECT_EQ(ExtractBetween("<sql>", "no marker", "</sql>"), "");
    // Markers match in any case, and only the first pair is taken, so the later "x" is ignored.
    EXPECT_EQ(ExtractBetween("<SQL>", "<sql>select 1</SQL><sql>x</sql>", "</sql>"), "select 1");
}

TEST(MetaDataTest, OneRowPerStatementFromItsFirstCommentBlock) {
    // A statement without a block still gets a row. Row indexes therefore follow statement order,
    // and the title of the second statement cannot slip to the first.
    MetaDataRows rows = ParseQueryMetaData("select 1; /*<title>B</title>*/ select 2");
    ASSERT_EQ(rows.Rows().size(), 2u);
    EXPECT_EQ(rows.Rows()[0].Title, "");
    EXPECT_EQ(rows.Rows()[1].Title, "B");
    ASSERT_NE(rows.Current(), nullptr);
    EXPECT_EQ(rows.Current()->Title, "");
    rows.MoveNext();
    EXPECT_EQ(rows.Current()->Title, "B");
    rows.MoveNext();
    EXPECT_EQ(rows.Current(), nullptr);
    // Stepping on past the end is harmless: the cursor stays behind the last row and does not wrap
    // round.
    rows.MoveNext();
    EXPECT_EQ(rows.Current(), nullptr);

    const MetaDataRows upper = ParseQueryMetaData("/*<TITLE>Sales</TITLE>*/select 1");
    EXPECT_EQ(upper.Rows()[0].Title, "Sales");
    EXPECT_EQ(upper.Rows()[0].Comments, "");
    EXPECT_EQ(upper.Rows()[0].Footnote, "");

    // Each tag is looked up on its own. The unclosed title runs to the end of its block and so
    // takes in the whole footnote element, which is still found as the footnote too.
    const MetaDataRows open = ParseQueryMetaData("/*<title>Q1 <footnote>f</footnote>*/ select 1");
    EXPECT_EQ(open.Rows()[0].Title, "Q1 <footnote>f</footnote>");
    EXPECT_EQ(open.Rows()[0].Footnote, "f");

    // Tags may come in any order, and inner markup, spaces and line breaks are kept. The second
    // block belongs to the same statement, so its title does not replace "T".
    const MetaDataRows all = ParseQueryMetaData(
        "/* x <footnote> <b>x</b> </footnote><comments>two\r\nlines</comments><title>T</title> */"
        "/*<title>second</title>*/ select 1");
    EXPECT_EQ(all.Rows()[0].Title, "T");
    EXPECT_EQ(all.Rows()[0].Comments, "two\r\nlines");
    EXPECT_EQ(all.Rows()[0].Footnote, " <b>x</b> ");

    EXPECT_TRUE(ParseQueryMetaData("").Rows().empty());
    EXPECT_EQ(ParseQueryMetaData("").Current(), nullptr);
    EXPECT_EQ(ParseQueryMetaData("-- <title>no</title>\nselect 1").Rows()[0].Title, "");
}

TEST(MetaDataTest, SemicolonsInsideLiteralsNamesAndCommentsEndNoStatement) {
    struct Case {
        std::string batch;
        // Comparing the whole list also checks the number of statements, so a wrong split fails
        // even where the titles are empty.
        Texts titles;  // one per statement
    };
    // Most batches hide a semicolon that a plain split would trip over. In [a]];b] the doubled
    // bracket is part of the name, which ends at the last bracket. The text opened by $x$ ends
    // only at the next $x$, so the $$ inside it closes nothing. In "a;;b" the empty middle
    // statement counts, giving three rows, while a final semicolon adds none.
    const std::vector<Case> cases = {
        {"select 'a;b' as v; /*<title>Second</title>*/ select 2", {"", "Second"}},
        {"select 'it''s; here'; /*<title>T</title>*/ select 2", {"", "T"}},
        {"select \"a;b\" from t; /*<title>T</title>*/ select 2", {"", "T"}},
        {"select [a;b] from t; /*<title>T</title>*/ select 2", {"", "T"}},
        {"select [a]];b] from t; /*<title>T</title>*/ select 2", {"", "T"}},
        {"select 1 -- one; two\n; /*<title>T</title>*/ select 2", {"", "T"}},
        {"/*<title>a;b</title>*/ select 1", {"a;b"}},
        {"/* outer /* inner; */ still; */ select 1; /*<title>T</title>*/ select 2", {"", "T"}},
        {"select $$a;b$$; select $x$ $$; $x$; /*<title>T</title>*/ select 3", {"", "", "T"}},
        {"select E'a\\';b'; /*<title>T</title>*/ select 2", {"", "T"}},
        // A "/*" inside a literal or a line comment opens no block.
        {"select '/*<title>no</title>*/' /*<title>yes</title>*/", {"yes"}},
        {"-- /*<title>no</title>\nselect 1 /*<title>yes</title>*/", {"yes"}},
        // $1 is a parameter, not a quote; a plain ; still ends statements.
        {"select $1; /*<title>T</title>*/ select 2;", {"", "T"}},
        {"a;;b", {"", "", ""}},
        // An open literal runs to the end of the batch.
        {"select 'open; /*<title>no</title>*/ select 2", {""}},
    };
    for (const Case& c : cases) {
        const MetaDataRows rows = ParseQueryMetaData(c.batch);
        Texts titles;
        for (const MetaDataRow& row : rows.Rows()) titles.push_back(row.Title);
        EXPECT_EQ(titles, c.titles) << c.batch;
    }
}

TEST(MetaDataTest, TextsAreLimitedTo2000Characters) {
    const std::string fits = "/*<comments>" + std::string(1000, 'x') + std::string(1000, '\xe9') + "</comments>*/";
    // 2000 characters of which 1000 take two bytes each.
    std::string twoByte;
    for (int i = 0; i < 1000; ++i) twoByte += "\xc3\xa9";
    // size() counts bytes: 1000 + 1000 * 2 = 3000. The title passes because the limit counts
    // characters, of which there are exactly 2000.
    EXPECT_EQ(ParseQueryMetaData("/*<title>" + std::string(1000, 'x') + twoByte + "</title>*/").Rows()[0].Title.size(),
              3000u);
    try {
        // One character over the limit. The block sits in the second statement, and the message
        // counts statements from 1.
        ParseQueryMetaData("select 1; /*<comments>" + std::string(2001, 'x') + "</comments>*/ select 2");
        FAIL() << "no error";
    } catch (const PelloraError& e) {
        EXPECT_EQ(e.Number(), kErrorMetaDataTooLong);
        EXPECT_EQ(e.Description(), "The comments of statement 2 is longer than 2000 characters.");
    }
}

TEST(FormatSettingsTest, ParseColor) {
    // Red is the lowest byte, then green, then blue: 200 + 51200 + 13107200 = 13158600.
    EXPECT_EQ(ParseColor("\\red200\\green200\\blue200"), 200u + 200u * 256 + 200u * 65536);
    EXPECT_EQ(ParseColor("\\red255\\green0\\blue0"), 255u);
    // Parts may come in any order and case, and a part left out counts as 0, here green.
    EXPECT_EQ(ParseColor("\\BLUE1\\Red2"), 2u + 65536u);
    EXPECT_EQ(ParseColor("\\red 7 "), 7u);
    EXPECT_EQ(ParseColor(""), 0u);
    // In turn: no digits, a fraction, one above 255, a negative value and a missing number. Each
    // must raise the error instead of being cut to a usable value.
    for (const char* bad : {"\\redish", "\\red1.5", "\\red256", "\\red-1", "\\green"}) {
        SCOPED_TRACE(bad);
        try {
            ParseColor(bad);
            FAIL() << "no error";
        } catch (const PelloraError& e) {
            EXPECT_EQ(e.Number(), kErrorBadColor);
        }
    }
}

TEST(ProhibitedTokenTest, TrimmedCaseBlindAndEmptyIgnored) {
    // One hit is enough: "exec" is absent, but "drop" matches DROP whatever its case.
    EXPECT_TRUE(ContainsProhibitedToken("SELECT * FROM t; DROP TABLE t", {"exec", " drop "}));
    EXPECT_FALSE(ContainsProhibitedToken("select 1", {}));
    // An empty string is found in any text, so a token that is blank after trimming has to be
    // skipped or every query would be refused.
    EXPECT_FALSE(ContainsProhibitedToken("select 1", {"", "   "}));
    EXPECT_TRUE(ContainsProhibitedToken("xp_CMDSHELL", {"", "Xp_CmdShell"}));
}

TEST(CopyRecordsetTest, UniqueNamesAndDefinitionsKept) {
    // Unnamed columns are called "Col" and clashes get a number. The first takes "Col", the second
    // "Col1", and the real "Col" becomes "Col2" because both are taken. "col" differs in case and
    // keeps its name.
    RowSet source;
    source.AddColumn({.Name = "", .Kind = ColumnKind::Text});
    source.AddColumn({.Name = "", .Kind = ColumnKind::Decimal, .DefinedSize = 0, .Precision = 10, .Scale = 2});
    source.AddColumn({.Name = "Col", .Kind = ColumnKind::Binary, .DefinedSize = 4});
    source.AddColumn({.Name = "col", .Kind = ColumnKind::Text});
    source.AppendValue("a");
    source.AppendNull();
    // The explicit length is needed, since a plain literal would end at its leading zero byte.
    source.AppendValue(std::string_view("\0\1", 2));
    source.AppendValue("");
    source.EndRow();

    RowSet target;
    CopyRecordset(source, target);
    Texts names;
    for (const Column& column : target.Columns()) names.push_back(column.Name);
    EXPECT_EQ(names, (Texts{"Col", "Col1", "Col2", "col"}));
    // A defined size of 0 is raised to 1 in the copy, while the 4 of the binary column stays as it
    // is.
    EXPECT_EQ(target.Columns()[1].DefinedSize, 1);
    EXPECT_EQ(target.Columns()[1].Precision, 10);
    EXPECT_EQ(target.Columns()[1].Scale, 2);
    EXPECT_EQ(target.Columns()[2].DefinedSize, 4);
    EXPECT_TRUE(target.At(0, 1).IsNull);
    EXPECT_EQ(target.At(0, 2).Value, std::string_view("\0\1", 2));
    EXPECT_FALSE(target.At(0, 3).IsNull);

    RowSet crowded;
    // 1001 equal names would need the plain name and suffixes up to 1000. The numbering gives up
    // before that, and the copy fails rather than hold a duplicate name.
    for (int i = 0; i < 1001; ++i) crowded.AddColumn({.Name = "X"});
    RowSet copy;
    try {
        CopyRecordset(crowded, copy);
        FAIL() << "no error";
    } catch (const PelloraError& e) {
        EXPECT_EQ(e.Number(), kErrorColumnNamesExhausted);
    }
}

TEST(TextEncodingTest, Conversions) {
    EXPECT_EQ(Utf16ToUtf8(u"Grüße €\U0001F600"), "Grüße €\U0001F600");
    // Half of a surrogate pair stands for no character, so it becomes U+FFFD, whose UTF-8 bytes
    // are EF BF BD.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
    EXPECT_EQ(Utf8ToUtf16("a\U0001F600"), u"a\U0001F600");
    // Text that is valid UTF-8 already passes unchanged, so converting it a second time does no
    // harm.
    EXPECT_EQ(ToValidUtf8("plain é"), "plain é");
    // These bytes are not valid UTF-8 and are read as Windows-1252, where 80 is the euro sign and
    // E9 is é.
    EXPECT_EQ(ToValidUtf8("\x80 caf\xe9"), "€ café");
}

}  // namespace
}  // namespace pellora
