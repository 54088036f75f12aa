/*
 * Pins down how a control's tag text is split into sections and groups. Right of the single "@"
 * stand the sections; left of it, names ending in "Member" give memberships, other names are
 * on-groups, and those after a colon are off-groups. One table covers the parsing, and two further
 * tests cover the lookups and the reuse of one QTag through Init.
 */
#include "config/window/QTag.h"
#include "QtPrinters.h"

#include <gtest/gtest.h>

namespace pellora::config {
namespace {

struct TagCase {
    const char* tag;
    QStringList sections;
    QStringList members;
    QStringList on;
    QStringList off;
};

TEST(QTagTest, ParsesSectionsMembersOnAndOffGroups) {
    // The colon holds for the rest of the list: ":Basic,NTLM@Mail" puts both names in the
    // off-groups, while "Basic:NTLM@Mail" puts one in each.
    const TagCase cases[] = {
        {"@Sql", {"Sql"}, {}, {}, {}},
        {"Section@Sql", {"Sql"}, {}, {"Section"}, {}},
        {"NativeMember@Sql", {"Sql"}, {"Native"}, {}, {}},
        {"Native@Sql", {"Sql"}, {}, {"Native"}, {}},
        {":Native@Sql", {"Sql"}, {}, {}, {"Native"}},
        {"Basic:NTLM@Mail", {"Mail"}, {}, {"Basic"}, {"NTLM"}},
        {"Basic,NTLM@Mail", {"Mail"}, {}, {"Basic", "NTLM"}, {}},
        {":Basic,NTLM@Mail", {"Mail"}, {}, {}, {"Basic", "NTLM"}},
        {"AlwaysOn@Sql", {"Sql"}, {}, {"AlwaysOn"}, {}},
        {"Control@Main", {"Main"}, {}, {"Control"}, {}},
        {"QueueFilter,QueueServers@Queue", {"Queue"}, {}, {"QueueFilter", "QueueServers"}, {}},
        {"WeeklyMember@Queue", {"Queue"}, {"Weekly"}, {}, {}},
        {"@Admin", {"Admin"}, {}, {}, {}},
        // Members may stand in either list, beside on- and off-groups.
        {"BasicMember,Basic:NTLMMember,NTLM@Mail,Sql", {"Mail", "Sql"}, {"Basic", "NTLM"}, {"Basic"}, {"NTLM"}},
        // Without exactly one "@": a member of nothing.
        {"", {}, {}, {}, {}},
        {"NativeMember", {}, {}, {}, {}},
        {"Native@Sql@Mail", {}, {}, {}, {}},
        {"NativeMember@@Sql", {}, {}, {}, {}},
    };
    for (const TagCase& c : cases) {
        SCOPED_TRACE(c.tag);
        const QTag tag(QString::fromUtf8(c.tag));
        EXPECT_EQ(tag.MemberOfSections, c.sections);
        EXPECT_EQ(tag.MemberOfGroups, c.members);
        EXPECT_EQ(tag.OnGroups, c.on);
        EXPECT_EQ(tag.OffGroups, c.off);
    }
}

TEST(QTagTest, MembershipIsExactAndCaseSensitive) {
    const QTag tag(QStringLiteral("NativeMember,Basic:NTLM@Sql"));
    EXPECT_TRUE(tag.IsInSection("Sql"));
    EXPECT_TRUE(tag.IsInGroup("Native"));
    EXPECT_TRUE(tag.IsOnGroup("Basic"));
    EXPECT_TRUE(tag.IsOffGroup("NTLM"));
    EXPECT_FALSE(tag.IsInSection("sql"));
    EXPECT_FALSE(tag.IsInSection("Sq"));
    EXPECT_FALSE(tag.IsInGroup("native"));
    // Parsing drops the suffix, so "NativeMember" is known as "Native" and the full word finds
    // nothing.
    EXPECT_FALSE(tag.IsInGroup("NativeMember"));
    EXPECT_FALSE(tag.IsOnGroup("NTLM"));
    EXPECT_FALSE(tag.IsOffGroup("Basic"));
}

TEST(QTagTest, InitReplacesTheTagHeldBefore) {
    QTag tag(QStringLiteral("NativeMember,Basic:NTLM@Sql"));
    // The second text has two "@" and parses to nothing, so a name left in a list could come only
    // from the first tag.
    tag.Init(QStringLiteral("Native@Sql@Mail"));
    EXPECT_TRUE(tag.MemberOfSections.isEmpty());
    EXPECT_TRUE(tag.MemberOfGroups.isEmpty());
    EXPECT_TRUE(tag.OnGroups.isEmpty());
    EXPECT_TRUE(tag.OffGroups.isEmpty());
}

}  // namespace
}  // namespace pellora::config
