#include "server/mail/MimeMessage.h"

#include "common/Error.h"
#include "common/Guid.h"
#include "common/ImageSignature.h"
#include "common/InstallFolder.h"
#include "common/TextCase.h"
#include "common/FileDescriptor.h"
#include "common/TextFile.h"
#include "server/mail/GLibSupport.h"
#include "server/mail/HtmlToText.h"
#include "server/mail/MailErrors.h"

#include <gio/gio.h>
#include <gmime/gmime.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <variant>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora {
namespace {

constexpr const char* kUtf8 = "UTF-8";

[[noreturn]] void Fail(std::int32_t number, const std::string& description) {
    throw PelloraError(number, ServerSource("Mail", "SendMail"), description);
}

// GObject types begin with the structure of their base type, so this cast is an upcast. It does no
// runtime check and must be used only on types derived from GMimeObject.
template <typename T>
GMimeObject* AsObject(T* object) {
    return reinterpret_cast<GMimeObject*>(object);
}

struct FormatOptionsDeleter {
    void operator()(GMimeFormatOptions* options) const { g_mime_format_options_free(options); }
};

// 122 random bits in hexadecimal, from a random GUID: GMime's own generator
// opens /dev/urandom for every message.
std::string RandomMessageIdLeft() {
    std::string left;
    for (const char c : GenerateGUID())
        if (std::isxdigit(static_cast<unsigned char>(c))) left += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return left;
}

// `bytes` as the part's content, already in `encoding` when that is not the default.
void SetContent(GMimePart* part, const std::string& bytes,
                GMimeContentEncoding encoding = GMIME_CONTENT_ENCODING_DEFAULT) {
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GObjectPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), encoding));
    g_mime_part_set_content(part, wrapper.get());
}

// SMTP takes lines of at most 998 bytes (RFC 5321).
constexpr std::size_t kMaxSmtpLine = 998;

// A body with LF line ends (GMime writes them out as CR LF) and what its
// transfer encoding depends on, counted here in quick passes rather than
// through GMime's filters a few bytes at a time.
struct TextCounts {
    std::uint64_t size = 0;
    bool hasNul = false;
    std::uint64_t eightBitBytes = 0;
    std::uint64_t longestLine = 0;  // the last line too, ended or not
    bool fromLine = false;          // a line begins "From "
};

struct ShapedText {
    std::string content;
    TextCounts counts;
};

// Bare CR and CR LF become LF.
std::string UnixLineEnds(const std::string& text) {
    if (text.find('\r') == std::string::npos) return text;
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            result += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            result += text[i];
        }
    }
    return result;
}

std::size_t LongestLine(std::string_view text) {
    std::size_t longest = 0;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        longest = std::max(longest, (end == std::string_view::npos ? text.size() : end) - start);
        if (end == std::string_view::npos) return longest;
        start = end + 1;
    }
}

// Eight bytes at a time: the bytes with the high bit set are counted, and a
// NUL byte is told by the usual test for a zero byte in a word.
void CountBytes(std::string_view text, TextCounts& counts) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    constexpr std::uint64_t kLowBits = 0x0101010101010101ULL;
    std::size_t i = 0;
    std::uint64_t zeroBytes = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        counts.eightBitBytes += static_cast<std::uint64_t>(__builtin_popcountll(word & kHighBits));
        zeroBytes |= (word - kLowBits) & ~word & kHighBits;
    }
    bool nul = counts.hasNul || zeroBytes != 0;
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        nul = nul || c == 0;
        counts.eightBitBytes += c >> 7;
    }
    counts.hasNul = nul;
    counts.size += text.size();
}

ShapedText ShapeText(const std::string& text) {
    ShapedText shaped;
    shaped.content = UnixLineEnds(text);
    const std::string& content = shaped.content;
    CountBytes(content, shaped.counts);
    shaped.counts.longestLine = LongestLine(content);
    shaped.counts.fromLine = content.starts_with("From ") || content.find("\nFrom ") != std::string::npos;
    return shaped;
}

// What GMime's seven-bit choice would pick from the same counts: base64 for
// NUL bytes or a text that is 17 % eight-bit or more, quoted-printable for
// fewer eight-bit bytes, a line SMTP refuses or a line beginning "From "
// (which mailbox files mangle), else none.
GMimeContentEncoding TransferEncodingOf(const TextCounts& text) {
    if (text.hasNul) return GMIME_CONTENT_ENCODING_BASE64;
    if (text.eightBitBytes > 0)
        return text.eightBitBytes >= text.size * 17 / 100 ? GMIME_CONTENT_ENCODING_BASE64
                                                           : GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    if (text.longestLine > kMaxSmtpLine || text.fromLine) return GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    return GMIME_CONTENT_ENCODING_DEFAULT;
}

// Quoted-printable (RFC 2045) in one pass, lines ended by LF as GMime
// expects of content it writes as it stands (it turns them into CR LF);
// GMime's own encoder would take the text a few bytes at a time through its
// filters. Every output line stays within 76 characters, the "=" of a soft
// break included; blanks that end a line, and the "F" of a line beginning
// "From ", are encoded.
constexpr std::array<bool, 256> SafeInQuotedPrintable() {
    std::array<bool, 256> safe{};
    for (int c = 33; c <= 126; ++c) safe[static_cast<std::size_t>(c)] = c != '=';
    return safe;
}

// Bytes a text that goes on keeps back: whether a byte ends its line, and
// whether a line begins "From ", depend on the bytes that follow.
constexpr std::size_t kQuotedPrintableLookahead = 5;

// Encodes `text` from its start onto `out`, `column` carried from the text
// before; a text that goes on (`last` false) is encoded short of its last
// kQuotedPrintableLookahead bytes. Returns how many bytes were encoded.
std::size_t QuotedPrintableStep(std::string_view text, bool last, std::size_t& column, std::string& out) {
    static constexpr std::array<bool, 256> kSafe = SafeInQuotedPrintable();
    static constexpr char kHex[] = "0123456789ABCDEF";
    constexpr std::size_t kMaxContent = 75;
    // Room for one run of safe bytes and one encoded byte after a soft break.
    constexpr std::size_t kMostPerStep = kMaxContent + 8;
    const std::size_t stop =
        last ? text.size() : text.size() - std::min(text.size(), kQuotedPrintableLookahead);
    std::size_t used = out.size();
    out.resize(used + stop + stop / 8 + kMostPerStep);
    std::size_t i = 0;
    while (i < stop) {
        if (out.size() - used < kMostPerStep) out.resize(out.size() + out.size() / 2);
        char* o = out.data() + used;
        // A run of bytes that stand for themselves, as far as the line has room.
        const std::size_t limit = std::min(kMaxContent - column, stop - i);
        std::size_t run = 0;
        if (column != 0 || text[i] != 'F')
            while (run < limit && kSafe[static_cast<unsigned char>(text[i + run])]) ++run;
        std::memcpy(o, text.data() + i, run);
        o += run;
        column += run;
        i += run;
        if (i < stop) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == '\n') {
                *o++ = '\n';
                column = 0;
            } else {
                const bool endsLine = i + 1 == text.size() || text[i + 1] == '\n';
                const bool blank = c == ' ' || c == '\t';
                const bool fromLine = column == 0 && text.substr(i, 5) == "From ";
                const bool literal = (kSafe[c] || (blank && !endsLine)) && !fromLine;
                const std::size_t width = literal ? 1 : 3;
                if (column + width > kMaxContent) {
                    *o++ = '=';
                    *o++ = '\n';
                    column = 0;
                }
                if (literal) {
                    *o++ = static_cast<char>(c);
                } else {
                    *o++ = '=';
                    *o++ = kHex[c >> 4];
                    *o++ = kHex[c & 0x0F];
                }
                column += width;
            }
            ++i;
        }
        used = static_cast<std::size_t>(o - out.data());
    }
    out.resize(used);
    return i;
}

std::string QuotedPrintable(std::string_view text) {
    std::string out;
    std::size_t column = 0;
    QuotedPrintableStep(text, true, column, out);
    return out;
}

GObjectPtr<GMimeObject> TextPart(const char* subtype, const std::string& text) {
    GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
    GObjectPtr<GMimeObject> owned(AsObject(part));
    auto* mimePart = reinterpret_cast<GMimePart*>(part);
    ShapedText shaped = ShapeText(text);
    const GMimeContentEncoding encoding = TransferEncodingOf(shaped.counts);
    if (encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) {
        const std::string encoded = QuotedPrintable(shaped.content);
        // Gone before GMime copies the encoded text: a large body is held
        // no more often than before.
        std::string().swap(shaped.content);
        SetContent(mimePart, encoded, encoding);
    } else {
        SetContent(mimePart, shaped.content);
    }
    g_mime_text_part_set_charset(part, kUtf8);
    g_mime_part_set_content_encoding(mimePart, encoding);
    return owned;
}

// Turns bare CR and CR LF into LF across the pieces of a text, as
// UnixLineEnds does for a whole one.
class LineEndFilter {
public:
    explicit LineEndFilter(const TextSink& next) : next_(next) {}
    void operator()(std::string_view piece) {
        if (piece.empty()) return;
        if (!afterCr_ && piece.find('\r') == std::string_view::npos) {
            next_(piece);
            return;
        }
        out_.clear();
        for (const char c : piece) {
            if (c == '\n' && afterCr_) {
                afterCr_ = false;
                continue;
            }
            afterCr_ = c == '\r';
            out_ += afterCr_ ? '\n' : c;
        }
        next_(out_);
    }

private:
    const TextSink& next_;
    std::string out_;
    bool afterCr_ = false;
};

// ShapeText's counts, taken piece by piece.
class TextCounter {
public:
    void operator()(std::string_view piece) {
        CountBytes(piece, counts_);
        for (std::size_t start = 0; start < piece.size();) {
            const std::size_t end = piece.find('\n', start);
            const std::size_t stop = end == std::string_view::npos ? piece.size() : end;
            MatchFrom(piece.substr(start, stop - start));
            line_ += stop - start;
            if (end == std::string_view::npos) break;
            counts_.longestLine = std::max(counts_.longestLine, line_);
            line_ = 0;
            fromMatched_ = 0;
            start = end + 1;
        }
    }
    TextCounts Finish() {
        counts_.longestLine = std::max(counts_.longestLine, line_);
        return counts_;
    }

private:
    // `run`: what this piece holds of the line under way.
    void MatchFrom(std::string_view run) {
        static constexpr std::string_view kFrom = "From ";
        for (const char c : run) {
            if (fromMatched_ < 0 || fromMatched_ >= static_cast<int>(kFrom.size())) return;
            fromMatched_ = c == kFrom[static_cast<std::size_t>(fromMatched_)] ? fromMatched_ + 1 : -1;
            if (fromMatched_ == static_cast<int>(kFrom.size())) counts_.fromLine = true;
        }
    }

    TextCounts counts_;
    std::uint64_t line_ = 0;
    int fromMatched_ = 0;  // bytes of "From " the line began with; -1: it did not
};

// Writes to a spool file in pieces of about kSpoolPieceBytes.
class SpoolWriter {
public:
    explicit SpoolWriter(int fd) : fd_(fd) {}
    void operator()(std::string_view piece) {
        buffer_.append(piece);
        if (buffer_.size() >= kSpoolPieceBytes) Flush();
    }
    void Flush() {
        WriteToSpool(fd_, buffer_);
        written_ += buffer_.size();
        buffer_.clear();
    }
    std::uint64_t Written() const { return written_; }

private:
    static constexpr std::size_t kSpoolPieceBytes = 256 * 1024;
    int fd_;
    std::string buffer_;
    std::uint64_t written_ = 0;
};

// QuotedPrintable across the pieces of a text.
class QuotedPrintableFilter {
public:
    explicit QuotedPrintableFilter(const TextSink& next) : next_(next) {}
    void operator()(std::string_view piece) {
        pending_.append(piece);
        out_.clear();
        pending_.erase(0, QuotedPrintableStep(pending_, false, column_, out_));
        next_(out_);
    }
    void Finish() {
        out_.clear();
        QuotedPrintableStep(pending_, true, column_, out_);
        pending_.clear();
        next_(out_);
    }

private:
    const TextSink& next_;
    std::string pending_;
    std::string out_;
    std::size_t column_ = 0;
};

[[noreturn]] void FailToSpoolBody(const std::system_error& e) {
    Fail(kMailLibraryFailure, std::string("The message body could not be spooled: ") + e.what());
}

// A text part of a body with spooled pieces: counted in one pass, then
// written with LF line ends (and in quoted-printable when that is its
// encoding) to a spool file beside them that GMime reads as it writes the
// message. The same bytes as TextPart gives the whole text.
GObjectPtr<GMimeObject> SpooledTextPart(const char* subtype, const TextPieces& text) {
    GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
    GObjectPtr<GMimeObject> owned(AsObject(part));
    auto* mimePart = reinterpret_cast<GMimePart*>(part);
    try {
        TextCounter counter;
        const TextSink count = [&counter](std::string_view piece) { counter(piece); };
        LineEndFilter countLines(count);
        text.WriteTo([&countLines](std::string_view piece) { countLines(piece); });
        const GMimeContentEncoding encoding = TransferEncodingOf(counter.Finish());
        const bool quoted = encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;

        FileDescriptor spool = OpenSpoolFile(text.SpoolFolder());
        SpoolWriter writer(spool.Get());
        const TextSink write = [&writer](std::string_view piece) { writer(piece); };
        QuotedPrintableFilter encoder(write);
        const TextSink encode = [&encoder](std::string_view piece) { encoder(piece); };
        LineEndFilter lines(quoted ? encode : write);
        text.WriteTo([&lines](std::string_view piece) { lines(piece); });
        if (quoted) encoder.Finish();
        writer.Flush();
        GObjectPtr<GMimeStream> stream(
            g_mime_stream_fs_new_with_bounds(spool.Release(), 0, static_cast<gint64>(writer.Written())));
        GObjectPtr<GMimeDataWrapper> wrapper(
            g_mime_data_wrapper_new_with_stream(stream.get(), quoted ? encoding : GMIME_CONTENT_ENCODING_DEFAULT));
        g_mime_part_set_content(mimePart, wrapper.get());
        g_mime_text_part_set_charset(part, kUtf8);
        g_mime_part_set_content_encoding(mimePart, encoding);
    } catch (const std::system_error& e) {
        FailToSpoolBody(e);
    }
    return owned;
}

// The body whole, without a copy when it is one text.
const std::string& WholeText(const TextPieces& body, std::string& room) {
    const std::vector<TextPieces::Piece>& pieces = body.Pieces();
    if (pieces.size() == 1)
        if (const auto* text = std::get_if<std::string>(&pieces.front())) return *text;
    room = body.Whole();
    return room;
}

// The plain-text form of an HTML body as pieces: that of a body with spooled
// pieces converted as it is read, into a spooled text of its own, so that
// neither is ever held whole.
TextPieces PlainTextOf(const TextPieces& html) {
    if (!html.Spooled()) {
        std::string room;
        return TextPieces(HtmlToText(WholeText(html, room)));
    }
    try {
        auto text = std::make_shared<SpooledText>(html.SpoolFolder());
        HtmlTextConverter converter([&text](std::string_view piece) { text->Append(piece); });
        html.WriteTo([&converter](std::string_view piece) { converter.Feed(piece); });
        converter.Finish();
        text->Finish();
        TextPieces pieces;
        pieces.Append(std::move(text));
        return pieces;
    } catch (const std::system_error& e) {
        FailToSpoolBody(e);
    }
}

// A text part of a body of pieces: spooled when one of them is, else from the text.
GObjectPtr<GMimeObject> PiecesTextPart(const char* subtype, const TextPieces& text) {
    if (text.Spooled()) return SpooledTextPart(subtype, text);
    std::string room;
    return TextPart(subtype, WholeText(text, room));
}

// The results attachments Pellora writes, typed as the shared MIME database
// types them, so that the everyday message does not load the database (a
// third of a megabyte for one look-up).
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kResultFileTypes = {{
    {".csv", "text/csv"},
    {".txt", "text/plain"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".xls", "application/vnd.ms-excel"},
    {".zip", "application/zip"},
}};

// ".pdf" as the fixed rule, the results files as above; every other type
// comes from the shared MIME database.
std::string MediaTypeOf(const std::string& fileName) {
    if (EndsWithIgnoreCase(fileName, ".pdf")) return "application/pdf";
    for (const auto& [extension, type] : kResultFileTypes)
        if (EndsWithIgnoreCase(fileName, extension)) return std::string(type);
    gboolean uncertain = FALSE;
    GCharPtr contentType(g_content_type_guess(fileName.c_str(), nullptr, 0, &uncertain));
    GCharPtr mediaType(contentType ? g_content_type_get_mime_type(contentType.get()) : nullptr);
    const std::string type = mediaType ? mediaType.get() : "";
    return type.find('/') == std::string::npos ? "application/octet-stream" : type;
}

// Text files say how their bytes are to be read: UTF-16 with its byte-order mark, or UTF-8.
const char* TextCharsetOf(const std::string& bytes) {
    // "UTF-16" without a byte order fits both marks, since the reader takes the order from the
    // mark itself.
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') return "UTF-16";
    if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') return "UTF-16";
    // Null means unknown: FilePart then writes no charset instead of a wrong one.
    return IsValidUtf8(bytes) ? kUtf8 : nullptr;
}

void UseUtf8ForParameter(GMimeParamList* parameters, const char* name) {
    if (!parameters) return;
    if (GMimeParam* parameter = g_mime_param_list_get_parameter(parameters, name))
        g_mime_param_set_charset(parameter, kUtf8);
}

// The name a part carries: the text after the last "/" or "\".
std::string PartFileName(const std::string& path) {
    // Both separators count on every platform: "C:\out\a.pdf" and "/out/a.pdf" both give "a.pdf".
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

void RefuseLineBreakInName(const std::string& path) {
    if (path.find_first_of("\r\n") != std::string::npos)
        Fail(kMailUnreadableFile, "The file name " + path + " contains a line break.");
}

std::string ReadPartFile(const std::string& path) {
    RefuseLineBreakInName(path);
    try {
        return ReadWholeFile(path);
    } catch (const std::exception& e) {
        Fail(kMailUnreadableFile, "The file " + path + " could not be read: " + e.what());
    }
}

// An inline image is named by a GUID, often without a suffix: its bytes say
// what it is, its name only when they do not.
std::string InlineImageTypeOf(const std::string& bytes, const std::string& fileName) {
    std::string type = ImageMimeType(bytes);
    return type.empty() ? MediaTypeOf(fileName) : type;
}

[[noreturn]] void FailToRead(const std::string& what, const std::string& path) {
    const std::system_error error(errno, std::generic_category(), what + " " + path);
    Fail(kMailUnreadableFile, "The file " + path + " could not be read: " + error.what());
}

constexpr std::size_t kScanPieceBytes = 256 * 1024;

// Where the last character of `bytes` starts (whole or cut short), so that a
// piece cut there splits no character.
std::size_t LastCharacterStart(std::string_view bytes) {
    for (std::size_t back = 1; back <= 4 && back <= bytes.size(); ++back)
        if ((static_cast<unsigned char>(bytes[bytes.size() - back]) & 0xC0) != 0x80) return bytes.size() - back;
    return bytes.size();
}

// What TextCharsetOf tells of the file's bytes, read a piece at a time.
const char* FileTextCharset(int fd, const std::string& path) {
    std::vector<char> buffer(kScanPieceBytes + 4);
    std::size_t carried = 0;
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data() + carried, kScanPieceBytes, offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            FailToRead("Could not read", path);
        }
        const std::string_view filled(buffer.data(), carried + static_cast<std::size_t>(got));
        if (offset == 0 && (filled.starts_with("\xFF\xFE") || filled.starts_with("\xFE\xFF"))) return "UTF-16";
        offset += got;
        const std::size_t cut = got == 0 ? filled.size() : LastCharacterStart(filled);
        if (!IsValidUtf8(filled.substr(0, cut))) return nullptr;
        if (got == 0) return kUtf8;
        carried = filled.size() - cut;
        std::memmove(buffer.data(), filled.data() + cut, carried);
    }
}

// An attachment's file, opened now and read as the message is written: a
// large attachment is never held in memory.
struct AttachmentFile {
    GObjectPtr<GMimeStream> Stream;
    const char* Charset = nullptr;  // for a text type
    std::uint64_t Size = 0;
};

// An attachment's file as it was opened: a file cut short since then would
// end its part early without a word from GMime, so every writing checks it.
struct OpenedFile {
    int Fd = -1;  // the part's stream owns it
    std::string Path;
    std::uint64_t Size = 0;
};

void CheckStillWhole(const OpenedFile& file) {
    struct stat status {};
    if (::fstat(file.Fd, &status) != 0) FailToRead("Could not read", file.Path);
    const auto now = static_cast<std::uint64_t>(status.st_size);
    if (now < file.Size)
        Fail(kMailUnreadableFile, "The file " + file.Path + " was cut short while it was read: it had " +
                                      std::to_string(file.Size) + " bytes when it was attached and has " +
                                      std::to_string(now) + " now.");
}

AttachmentFile OpenAttachment(const std::string& path, bool text) {
    RefuseLineBreakInName(path);
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) FailToRead("Could not open", path);
    struct stat status {};
    if (::fstat(fd.Get(), &status) != 0) FailToRead("Could not read", path);
    if (!S_ISREG(status.st_mode)) {
        errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        FailToRead("Could not read", path);
    }
    AttachmentFile file;
    file.Size = static_cast<std::uint64_t>(status.st_size);
    if (text) file.Charset = FileTextCharset(fd.Get(), path);
    file.Stream.reset(g_mime_stream_fs_new(fd.Release()));
    return file;
}

enum class PartKind { Attachment, InlineImage };

// A part that carries a file under its name, in base64; `bytes` grows by the
// file's size.
GObjectPtr<GMimeObject> FilePart(const std::string& path, PartKind kind, std::uint64_t& bytes,
                                 std::vector<OpenedFile>& opened) {
    const std::string fileName = PartFileName(path);
    const bool inlineImage = kind == PartKind::InlineImage;
    std::string image;
    if (inlineImage) image = ReadPartFile(path);
    const std::string mediaType = inlineImage ? InlineImageTypeOf(image, fileName) : MediaTypeOf(fileName);
    const char* disposition = inlineImage ? GMIME_DISPOSITION_INLINE : GMIME_DISPOSITION_ATTACHMENT;
    const std::size_t slash = mediaType.find('/');
    GMimePart* part =
        g_mime_part_new_with_type(mediaType.substr(0, slash).c_str(), mediaType.substr(slash + 1).c_str());
    GObjectPtr<GMimeObject> owned(AsObject(part));
    const bool text = mediaType.starts_with("text/");
    const char* charset = nullptr;
    if (inlineImage) {
        SetContent(part, image);
        charset = text ? TextCharsetOf(image) : nullptr;
        bytes += image.size();
    } else {
        const AttachmentFile file = OpenAttachment(path, text);
        opened.push_back({reinterpret_cast<GMimeStreamFs*>(file.Stream.get())->fd, path, file.Size});
        GObjectPtr<GMimeDataWrapper> wrapper(
            g_mime_data_wrapper_new_with_stream(file.Stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
        g_mime_part_set_content(part, wrapper.get());
        charset = file.Charset;
        bytes += file.Size;
    }
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    if (charset) g_mime_object_set_content_type_parameter(owned.get(), "charset", charset);
    g_mime_part_set_filename(part, fileName.c_str());
    g_mime_object_set_disposition(owned.get(), disposition);
    GMimeContentDisposition* contentDisposition = g_mime_object_get_content_disposition(owned.get());
    UseUtf8ForParameter(contentDisposition ? g_mime_content_disposition_get_parameters(contentDisposition) : nullptr,
                        "filename");
    UseUtf8ForParameter(g_mime_content_type_get_parameters(g_mime_object_get_content_type(owned.get())), "name");
    return owned;
}

// Body text fails with the same number as header text, 50033; only the description tells them
// apart.
void CheckUtf8(const std::string& text, const std::string& what) {
    if (!IsValidUtf8(text)) Fail(kMailInvalidHeaderText, "The " + what + " is not valid UTF-8 text.");
}

// The same for a text of pieces, read in order; a character may span two.
void CheckUtf8(const TextPieces& text, const std::string& what) {
    std::string carried;
    bool valid = true;
    try {
        text.WriteTo([&](std::string_view piece) {
            if (!valid) return;
            carried.append(piece);
            const std::size_t cut = LastCharacterStart(carried);
            valid = IsValidUtf8(std::string_view(carried).substr(0, cut));
            carried.erase(0, cut);
        });
    } catch (const std::system_error& e) {
        FailToSpoolBody(e);
    }
    if (!valid || !IsValidUtf8(carried)) Fail(kMailInvalidHeaderText, "The " + what + " is not valid UTF-8 text.");
}

// The addresses are gathered in a list of their own and handed over at once:
// the message encodes its whole header again on every change of one of its
// lists, which one address at a time makes quadratic in the addresses.
void AddMailboxes(InternetAddressList* list, const std::vector<Mailbox>& mailboxes) {
    if (mailboxes.empty()) return;  // the change alone would write an empty header
    GObjectPtr<InternetAddressList> gathered(internet_address_list_new());
    for (const Mailbox& mailbox : mailboxes) {
        // A null name makes GMime write the bare address without a display name.
        GObjectPtr<InternetAddress> address(
            internet_address_mailbox_new(mailbox.Name.empty() ? nullptr : mailbox.Name.c_str(),
                                         mailbox.Address.c_str()));
        // This charset applies when a display name with non-ASCII letters has to be encoded for
        // the header.
        internet_address_set_charset(address.get(), kUtf8);
        internet_address_list_add(gathered.get(), address.get());
    }
    internet_address_list_append(list, gathered.get());
}

std::string DomainOf(const std::string& address) {
    const std::size_t at = address.rfind('@');
    return at == std::string::npos ? "localhost" : address.substr(at + 1);
}

// Writes `message` to `stream`; a file cut short is the failure to report,
// whether or not GMime noticed.
void Write(GMimeMessage* message, GMimeStream* stream, const std::vector<OpenedFile>& files) {
    std::unique_ptr<GMimeFormatOptions, FormatOptionsDeleter> options(g_mime_format_options_new());
    g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
    g_mime_format_options_set_param_encoding_method(options.get(), GMIME_PARAM_ENCODING_METHOD_RFC2231);
    const bool written = g_mime_object_write_to_stream(AsObject(message), options.get(), stream) >= 0 &&
                         g_mime_stream_flush(stream) == 0;
    for (const OpenedFile& file : files) CheckStillWhole(file);
    // Its output fails only when a reader has gone, who hears nothing more:
    // the failure that is heard is a read of a file or of a spooled body part.
    if (!written)
        Fail(kMailLibraryFailure,
             "GMime could not write the message: an attached file or a spooled part of its body could not be read.");
}

// A GMime stream that gathers the many small writes GMime makes (a few KiB
// each) into blocks of kBlockBytes to a descriptor: a pipe's reader then
// wakes once per block, not once per encoded line.
struct BlockStream {
    GMimeStream parent;
    int fd;
    char* data;  // owned by the caller of NewBlockStream
    std::size_t capacity;
    std::size_t used;
};

struct BlockStreamClass {
    GMimeStreamClass parent;
};

constexpr std::size_t kBlockBytes = 64 * 1024;

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

int FlushBlock(GMimeStream* stream) {
    auto* self = reinterpret_cast<BlockStream*>(stream);
    if (!WriteAll(self->fd, self->data, self->used)) return -1;
    self->used = 0;
    return 0;
}

ssize_t WriteToBlock(GMimeStream* stream, const char* bytes, std::size_t size) {
    auto* self = reinterpret_cast<BlockStream*>(stream);
    if (self->used + size > self->capacity && FlushBlock(stream) != 0) return -1;
    if (size >= self->capacity) {
        if (!WriteAll(self->fd, bytes, size)) return -1;
    } else {
        std::memcpy(self->data + self->used, bytes, size);
        self->used += size;
    }
    stream->position += static_cast<gint64>(size);
    return static_cast<ssize_t>(size);
}

GType BlockStreamType() {
    static const GType type = g_type_register_static_simple(
        g_mime_stream_get_type(), "PelloraBlockStream", sizeof(BlockStreamClass),
        [](gpointer klass, gpointer) {
            auto* streamClass = static_cast<GMimeStreamClass*>(klass);
            streamClass->write = WriteToBlock;
            streamClass->flush = FlushBlock;
        },
        sizeof(BlockStream), nullptr, GTypeFlags{});
    return type;
}

// Writes to `fd` through `buffer` (kBlockBytes), which must outlive the stream.
GObjectPtr<GMimeStream> NewBlockStream(int fd, std::vector<char>& buffer) {
    buffer.resize(kBlockBytes);
    auto* stream = static_cast<BlockStream*>(g_object_new(BlockStreamType(), nullptr));
    g_mime_stream_construct(&stream->parent, 0, -1);
    stream->fd = fd;
    stream->data = buffer.data();
    stream->capacity = buffer.size();
    stream->used = 0;
    return GObjectPtr<GMimeStream>(&stream->parent);
}

}  // namespace

// The C library keeps the local zone once read, where GLib's local zone
// reads and parses the zone file again for every message.
std::string MailDate(std::time_t when) {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    ::tzset();
    std::tm local{};
    if (!::localtime_r(&when, &local)) Fail(kMailLibraryFailure, "The date of the message could not be made.");
    const long minutes = local.tm_gmtoff / 60;
    const long offset = minutes < 0 ? -minutes : minutes;
    char text[48];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                  kDays[static_cast<std::size_t>(local.tm_wday)], local.tm_mday,
                  kMonths[static_cast<std::size_t>(local.tm_mon)], local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec, minutes < 0 ? '-' : '+', offset / 60, offset % 60);
    return text;
}

// Threads that arrive during the first call wait until g_mime_init has finished. Later calls cost
// next to nothing, so code that needs GMime can call this freely.
void EnsureGMimeStarted() {
    static std::once_flag started;
    std::call_once(started, [] { g_mime_init(); });
}

struct MimeMessage::Parts {
    std::vector<GObjectPtr<GMimeObject>> attachments;
    std::vector<GObjectPtr<GMimeObject>> images;
    std::uint64_t fileBytes = 0;  // of the attachments and images
    std::vector<OpenedFile> files;  // the attachments'

    // The body tree of one rendering; the file parts are shared by every rendering.
    GObjectPtr<GMimeObject> Build(const TextPieces& body, bool html) const {
        GObjectPtr<GMimeObject> root;
        if (html) {
            GObjectPtr<GMimeObject> alternative(AsObject(g_mime_multipart_new_with_subtype("alternative")));
            auto* multipart = reinterpret_cast<GMimeMultipart*>(alternative.get());
            g_mime_multipart_add(multipart, PiecesTextPart("plain", PlainTextOf(body)).get());
            g_mime_multipart_add(multipart, PiecesTextPart("html", body).get());
            root = std::move(alternative);
        } else {
            root = PiecesTextPart("plain", body);
        }
        root = Wrap("related", std::move(root), images);
        return Wrap("mixed", std::move(root), attachments);
    }

    static GObjectPtr<GMimeObject> Wrap(const char* subtype, GObjectPtr<GMimeObject> inner,
                                        const std::vector<GObjectPtr<GMimeObject>>& followers) {
        // Without followers no multipart is made, so neither layer ever has a single child.
        if (followers.empty()) return inner;
        GObjectPtr<GMimeObject> outer(AsObject(g_mime_multipart_new_with_subtype(subtype)));
        auto* multipart = reinterpret_cast<GMimeMultipart*>(outer.get());
        if (std::string(subtype) == "related") {
            // The "type" parameter of multipart/related names the type of its root part:
            // "multipart/alternative" round an HTML body, "text/plain" round a text body.
            GCharPtr innerType(g_mime_content_type_get_mime_type(g_mime_object_get_content_type(inner.get())));
            g_mime_object_set_content_type_parameter(outer.get(), "type", innerType.get());
        }
        // The body has to be added first, since the first part of a multipart/related is its root
        // unless a parameter says otherwise.
        g_mime_multipart_add(multipart, inner.get());
        for (const GObjectPtr<GMimeObject>& part : followers) g_mime_multipart_add(multipart, part.get());
        return outer;
    }
};

MimeMessage::MimeMessage() : parts_(std::make_unique<Parts>()) { EnsureGMimeStarted(); }

// Defined here because the unique_ptr needs the complete Parts type to delete it.
MimeMessage::~MimeMessage() = default;

void MimeMessage::AddAttachment(const std::string& path) {
    parts_->attachments.push_back(FilePart(path, PartKind::Attachment, parts_->fileBytes, parts_->files));
}

void MimeMessage::AddInlineImage(const std::string& path) {
    GObjectPtr<GMimeObject> part = FilePart(path, PartKind::InlineImage, parts_->fileBytes, parts_->files);
    g_mime_object_set_content_id(part.get(), PartFileName(path).c_str());
    parts_->images.push_back(std::move(part));
}

void MimeMessage::SetImportance(std::int16_t importance) {
    // Checked here because Render treats every value other than 0 and 1 as high.
    if (importance < 0 || importance > 2)
        Fail(kMailBadImportance,
             "Importance " + std::to_string(importance) + " is not one of 0 (low), 1 (normal) and 2 (high).");
    importance_ = importance;
}

// Both checks come before the assignment, so a refused subject leaves the former one in place.
void MimeMessage::SetSubject(const std::string& subject) {
    if (subject.find_first_of("\r\n") != std::string::npos)
        Fail(kMailInvalidHeaderText, "The subject contains a line break, which a mail header cannot hold.");
    CheckUtf8(subject, "subject");
    subject_ = subject;
}

void MimeMessage::SetHtmlBody(const std::string& html) {
    CheckUtf8(html, "message body");
    body_ = TextPieces(html);
    html_ = true;
}

void MimeMessage::SetTextBody(const std::string& text) {
    CheckUtf8(text, "message body");
    body_ = TextPieces(text);
    html_ = false;
}

void MimeMessage::SetHtmlBody(const TextPieces& html) {
    CheckUtf8(html, "message body");
    body_ = html;
    html_ = true;
}

void MimeMessage::SetTextBody(const TextPieces& text) {
    CheckUtf8(text, "message body");
    body_ = text;
    html_ = false;
}

void MimeMessage::AppendToBody(const std::string& text) {
    CheckUtf8(text, "message body");
    body_.Append(text);
}

std::string MimeMessage::Render(const std::vector<Mailbox>& to) const {
    const GObjectPtr<GMimeMessage> message(Assemble(to));
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
    Write(message.get(), stream.get(), parts_->files);
    const GByteArray* bytes = g_mime_stream_mem_get_byte_array(reinterpret_cast<GMimeStreamMem*>(stream.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

bool MimeMessage::Streams() const { return body_.Size() + parts_->fileBytes > kStreamAboveBytes; }

RenderedMessage MimeMessage::ForTransport(const std::vector<Mailbox>& to) const {
    if (!Streams()) return RenderedMessage(Render(to));
    // Assembled once: every reading (a submission tried again on a new
    // connection) writes the same message, boundaries and Message-ID alike.
    std::shared_ptr<GMimeMessage> message(Assemble(to), GObjectUnref());
    const std::vector<OpenedFile>* files = &parts_->files;
    return RenderedMessage([message, files](int fd) {
        std::vector<char> buffer;
        const GObjectPtr<GMimeStream> blocks = NewBlockStream(fd, buffer);
        Write(message.get(), blocks.get(), *files);
    });
}

GMimeMessage* MimeMessage::Assemble(const std::vector<Mailbox>& to) const {
    GObjectPtr<GMimeMessage> message(g_mime_message_new(TRUE));
    AddMailboxes(g_mime_message_get_from(message.get()), {sender_});
    AddMailboxes(g_mime_message_get_reply_to(message.get()), replyTo_);
    AddMailboxes(g_mime_message_get_to(message.get()), to);
    AddMailboxes(g_mime_message_get_cc(message.get()), cc_);
    g_mime_message_set_subject(message.get(), subject_.c_str(), kUtf8);
    g_mime_object_set_header(AsObject(message.get()), "Date", MailDate(std::time(nullptr)).c_str(), nullptr);
    const std::string left = messageIdLeft_.empty() ? RandomMessageIdLeft() : messageIdLeft_;
    g_mime_message_set_message_id(message.get(), (left + "@" + DomainOf(sender_.Address)).c_str());
    if (importance_ != 1) {
        g_mime_object_set_header(AsObject(message.get()), "Importance", importance_ == 0 ? "low" : "high", nullptr);
        g_mime_object_set_header(AsObject(message.get()), "X-Priority", importance_ == 0 ? "5" : "1", nullptr);
    }
    GObjectPtr<GMimeObject> body = parts_->Build(body_, html_);
    g_mime_message_set_mime_part(message.get(), body.get());
    return message.release();
}



}  // namespace pellora
