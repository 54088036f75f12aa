// One outgoing message built with GMime in the shape mail clients expect:
// multipart/mixed (attachments) > multipart/related (inline images) >
// multipart/alternative (HTML with its plain-text form). Headers are encoded
// as UTF-8 (RFC 2047 and 2231); Bcc recipients never enter the message.
#pragma once

#include "common/SpooledText.h"
#include "server/mail/MailAddresses.h"
#include "server/mail/RenderedMessage.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

typedef struct _GMimeMessage GMimeMessage;

namespace pellora {

// RFC 5322's date of `when` in local time, as GMime writes one
// ("Sun, 03 Jan 2027 05:05:23 +0000").
std::string MailDate(std::time_t when);

class MimeMessage {
public:
    MimeMessage();
    ~MimeMessage();
    MimeMessage(const MimeMessage&) = delete;
    MimeMessage& operator=(const MimeMessage&) = delete;

    // Opens the file now (and reads a text file for its character set), its
    // bytes read again as the message is written; throws PelloraError 50034
    // when it cannot be read. ".pdf" files are always application/pdf; every
    // file travels in base64.
    void AddAttachment(const std::string& path);
    // A related part whose Content-ID is the file name, for "cid:" + file name.
    // Its type comes from its leading bytes (PNG, JPEG, GIF, WebP, BMP, SVG),
    // from its name only when they are none of these.
    void AddInlineImage(const std::string& path);

    // 0 low, 1 normal (no header), 2 high; anything else fails with 50036.
    void SetImportance(std::int16_t importance);
    void SetSender(Mailbox sender) { sender_ = std::move(sender); }
    // Throws PelloraError 50033 for a line break or text that is not UTF-8.
    void SetSubject(const std::string& subject);
    void SetHtmlBody(const std::string& html);
    void SetTextBody(const std::string& text);
    // A body of pieces, some spooled: read as the message is written, its
    // encoded form spooled beside them, never held whole (but for the
    // plain-text form of HTML, see PlainTextOf in the source).
    void SetHtmlBody(const TextPieces& html);
    void SetTextBody(const TextPieces& text);
    // Appends to the body as it is; throws as the setters do.
    void AppendToBody(const std::string& text);
    void SetReplyTo(std::vector<Mailbox> replyTo) { replyTo_ = std::move(replyTo); }
    void SetCopyRecipients(std::vector<Mailbox> cc) { cc_ = std::move(cc); }
    // The left part of the Message-ID (before "@" and the sender's domain),
    // the same on every attempt to send one message; empty: a new one each time.
    void SetMessageIdLeft(std::string left) { messageIdLeft_ = std::move(left); }

    bool IsHtml() const { return html_; }
    const Mailbox& Sender() const { return sender_; }

    // The complete message addressed to `to`, with a Message-ID of its own and
    // CR LF line ends, ready for SMTP or the pickup folder.
    std::string Render(const std::vector<Mailbox>& to) const;
    // The same as a transport takes it: held in memory while the body and
    // files stay within kStreamAboveBytes, else written as it is sent. It
    // reads this object's files: it must not outlive this object, nor be
    // read while another rendering of it is.
    RenderedMessage ForTransport(const std::vector<Mailbox>& to) const;
    // Whether ForTransport writes this message as it is sent. Measured, the
    // thread costs more than it gains below about half a megabyte.
    bool Streams() const;
    static constexpr std::uint64_t kStreamAboveBytes = 512 * 1024;

private:
    // A new message the caller owns.
    GMimeMessage* Assemble(const std::vector<Mailbox>& to) const;

    struct Parts;
    std::unique_ptr<Parts> parts_;
    Mailbox sender_;
    std::string subject_;
    TextPieces body_;
    bool html_ = false;
    std::int16_t importance_ = 1;
    std::vector<Mailbox> replyTo_;
    std::vector<Mailbox> cc_;
    std::string messageIdLeft_;
};

}  // namespace pellora
