// Texts held in memory while small and spooled to an unnamed file past the
// limit, on real files in a scratch folder.
#include "common/SpooledText.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace pellora {
namespace {

std::size_t Entries(const std::filesystem::path& folder) {
    std::size_t count = 0;
    if (std::filesystem::exists(folder))
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

// A text of `size` bytes whose every position differs from its neighbours'.
std::string Pattern(std::uint64_t size) {
    std::string text;
    text.reserve(size);
    for (std::uint64_t i = 0; i < size; ++i) text += static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return text;
}

std::string ReadBack(const SpooledText& text) {
    std::string read;
    text.WriteTo([&read](std::string_view piece) { read.append(piece); });
    return read;
}

TEST(SpooledTextTest, SpoolsOnlyPastTheLimitAndReadsBackEveryByte) {
    const test::TempFolder scratch;
    const std::filesystem::path folder = scratch.Path() / "Temp";
    const std::uint64_t limit = SpooledText::kSpoolAboveBytes;
    for (const std::uint64_t size : {limit - 1, limit, limit + 1, 3 * limit + 12345}) {
        SCOPED_TRACE(size);
        const std::string expected = Pattern(size);
        SpooledText text(folder);
        // In uneven parts, so that the limit falls inside one.
        for (std::size_t at = 0; at < expected.size(); at += 99991)
            text.Append(std::string_view(expected).substr(at, 99991));
        text.Finish();
        EXPECT_EQ(text.Spooled(), size > limit);
        EXPECT_EQ(text.Size(), size);
        EXPECT_EQ(ReadBack(text), expected);
        // The spool has no name: nothing is left to remove, whatever happens.
        EXPECT_EQ(Entries(folder), 0u);
    }
}

TEST(SpooledTextTest, AFolderThatCannotBeMadeFailsWhenTheTextFirstSpools) {
    const test::TempFolder scratch;
    scratch.Write("Temp", "a file where the folder should be");
    SpooledText text(scratch.Path() / "Temp");
    text.Append(std::string(SpooledText::kSpoolAboveBytes, 'x'));  // small still: no file needed
    EXPECT_THROW(text.Append("y"), std::system_error);
}

TEST(TextPiecesTest, KeepsTheOrderOfTextsAndSharedPieces) {
    const test::TempFolder scratch;
    auto spooled = std::make_shared<SpooledText>(scratch.Path());
    const std::string large = Pattern(SpooledText::kSpoolAboveBytes + 10);
    spooled->Append(large);
    spooled->Finish();
    ASSERT_TRUE(spooled->Spooled());

    TextPieces body("<p>");
    body.Append(SpooledText::Held("held"));
    body.Append(spooled);
    body.Append("</p>");
    body.Append(spooled);  // the same piece twice, not copied
    body.Prepend("<div>");
    body.Append(TextPieces("</div>"));
    body.Append(SpooledText::Held(""));  // empty pieces are left out

    EXPECT_EQ(body.Whole(), "<div><p>held" + large + "</p>" + large + "</div>");
    EXPECT_EQ(body.Size(), body.Whole().size());
    EXPECT_EQ(body.Pieces().size(), 6u);
    EXPECT_TRUE(body.Spooled());
    EXPECT_EQ(body.SpoolFolder(), scratch.Path());
    EXPECT_FALSE(TextPieces("small").Spooled());
}

}  // namespace
}  // namespace pellora
