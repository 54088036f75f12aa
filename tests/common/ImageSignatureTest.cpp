/*
 * Checks ImageMimeType against two tables of byte strings, one of images with their expected type
 * and one of near misses that must give empty text.
 */
#include "common/ImageSignature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora {
namespace {

// A plain literal converted to std::string ends at its first NUL, so cases whose later bytes
// matter pass an explicit length.
struct SignatureCase {
    std::string name;
    std::string bytes;
    std::string mimeType;  // empty: not an image
};

// A bitmap file header followed by the size of its information header.
std::string Bitmap(unsigned char infoHeaderSize) {
    // The two letters and twelve zeros fill the 14 bytes of the file header. The size follows as a
    // little-endian 32-bit number, so 40 becomes 28 00 00 00 in hexadecimal, and eight filler
    // bytes bring the total to 26.
    std::string bytes = "BM" + std::string(12, '\0');
    bytes += static_cast<char>(infoHeaderSize);
    bytes += std::string(3, '\0');
    return bytes + std::string(8, '\x7F');
}

TEST(ImageSignatureTest, KnowsEachImageByItsLeadingBytes) {
    const std::vector<SignatureCase> cases = {
        {"png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), "image/png"},
        {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF", "image/jpeg"},
        {"gif87", "GIF87a\x01\x00", "image/gif"},
        {"gif89", "GIF89a", "image/gif"},
        {"webp", std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), "image/webp"},
        {"bmp", Bitmap(40), "image/bmp"},
        {"bmp v5", Bitmap(124), "image/bmp"},
        {"svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
        {"svg after declaration, doctype and comment",
         "\xEF\xBB\xBF<?xml version='1.0'?>\n<!-- <svg> -->\n<!DOCTYPE svg [ <!ENTITY a '>'> ]>\r\n<svg>",
         "image/svg+xml"},
    };
    // The case name is printed on failure, and EXPECT_EQ lets the remaining cases run.
    for (const SignatureCase& c : cases) EXPECT_EQ(ImageMimeType(c.bytes), c.mimeType) << c.name;
}

TEST(ImageSignatureTest, OtherBytesAreNoImage) {
    // Most entries differ from a real image in one respect: Bitmap(41) changes only the header
    // size, and the WAVE entry only what follows the RIFF size. In the hex case the literal is
    // split so that the A is not read as another hexadecimal digit.
    const std::vector<SignatureCase> cases = {
        {"empty", "", ""},
        {"a png cut short", "\x89PNG\r\n", ""},
        {"hex bytes", std::string("\0\xff" "A", 3), ""},
        {"text starting BM", "BMW cars and more text here", ""},
        {"bitmap header of no known size", Bitmap(41), ""},
        {"riff but not webp", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), ""},
        {"gif without version", "GIF8", ""},
        {"html", "<html><svg></svg></html>", ""},
        {"an element named svgx", "<svgx/>", ""},
        {"svg only inside a comment", "<!-- <svg> -->", ""},
        {"unclosed comment", "<!-- <svg>", ""},
        {"pdf", "%PDF-1.3", ""},
    };
    for (const SignatureCase& c : cases) EXPECT_EQ(ImageMimeType(c.bytes), c.mimeType) << c.name;
}

}  // namespace
}  // namespace pellora
