/*
 * Splits address lists at ";", has GMime read each entry and accepts only addresses that pass this
 * code's own checks. ParseAddressList sends every address GMime finds through CheckedMailbox,
 * which converts the domain with AsciiDomainAddress and then tests the result with IsPlainAddress.
 * CompleteAddresses works on the raw text and has to run before parsing, because an address
 * without "@" is refused there. Failures leave as a PelloraError from FailAddress, while
 * CountAddresses only counts and judges nothing.
 */
#include "server/mail/MailAddresses.h"

#include "common/Error.h"
#include "common/TextCase.h"
#include "common/TextTools.h"
#include "common/Utf8Text.h"
#include "server/mail/GLibSupport.h"
#include "server/mail/MailErrors.h"

#include <gmime/gmime.h>
#include <idn2.h>

#include <algorithm>
#include <memory>

namespace pellora {
namespace {

// `why` is the end of a sentence that starts with the field and the quoted entry, so callers pass
// a verb phrase with its full stop.
[[noreturn]] void FailAddress(const std::string& field, std::string_view entry, const std::string& why) {
    throw PelloraError(kMailInvalidAddress, ServerSource("Mail", "SendMail"),
                       "The " + field + " address \"" + std::string(entry) + "\" " + why);
}

// Space, quotes, angle brackets and "@" are not in the set, so a quoted local part such as "anna
// bell"@example.com is refused.
bool IsLocalPartCharacter(char c) {
    static constexpr std::string_view kSpecials = "!#$%&'*+/=?^_`{|}~.-";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSpecials.find(c) != std::string_view::npos;
}

bool IsDomainCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A byte of a UTF-8 sequence: a local part beyond ASCII needs SMTPUTF8, which the transport checks.
bool IsLocalPartByte(char c) { return static_cast<unsigned char>(c) >= 0x80 || IsLocalPartCharacter(c); }

// Refuses an empty part as well as ".a", "a." and "a..b"; the empty test comes first because
// front() and back() need a character.
bool IsDotted(std::string_view part) {
    return !part.empty() && part.front() != '.' && part.back() != '.' && part.find("..") == std::string_view::npos;
}

}  // namespace

// The result is meant for CompleteAddresses, which appends it unchanged: "example.com" gives
// "@example.com", and "@example.com" stays as it is.
std::string DomainSuffix(const std::string& defaultDomain) {
    return defaultDomain.find('@') == std::string::npos ? "@" + defaultDomain : defaultDomain;
}

void CompleteAddresses(std::string& list, const std::string& domain) {
    std::vector<std::string> entries = SplitText(list, kListSeparator);
    for (std::string& entry : entries)
        // A blank entry (a trailing ";", a NULL row of a query) addresses nobody; with the domain it would
        // become an address no server takes.
        if (!IsBlankText(entry) && entry.find('@') == std::string::npos) entry += domain;
    list = JoinText(entries, kListSeparator);
}

bool IsPlainAddress(std::string_view address) {
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) return false;
    const std::string_view local = address.substr(0, at);
    const std::string_view domain = address.substr(at + 1);
    return IsDotted(local) && IsDotted(domain) && IsValidUtf8(local) &&
           std::all_of(local.begin(), local.end(), IsLocalPartByte) &&
           std::all_of(domain.begin(), domain.end(), IsDomainCharacter);
}

bool HasUnicodeLocalPart(std::string_view address) {
    // Without an "@", rfind gives npos and the whole text is examined as the local part.
    const std::string_view local = address.substr(0, address.rfind('@'));
    return std::any_of(local.begin(), local.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::optional<std::string> AsciiDomainAddress(std::string_view address) {
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string domain(address.substr(at + 1));
    if (domain.empty() || !IsValidUtf8(domain)) return std::nullopt;
    const bool ascii = std::all_of(domain.begin(), domain.end(), IsDomainCharacter);
    // An ASCII domain without A-labels needs nothing of libidn2.
    if (ascii && LowerText(domain).find("xn--") == std::string::npos) return std::string(address);
    uint8_t* converted = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()), &converted,
                                  IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    // libidn2 allocates the result, so it must be released with idn2_free; taking ownership before
    // the test of rc covers the early return too.
    const std::unique_ptr<uint8_t, decltype(&idn2_free)> owned(converted, &idn2_free);
    if (rc != IDN2_OK || !owned) return std::nullopt;
    // A-labels that decode are taken as they were written.
    if (ascii) return std::string(address);
    // The prefix runs up to and including the "@", and the converted domain follows it.
    return std::string(address.substr(0, at + 1)) + reinterpret_cast<const char*>(owned.get());
}

namespace {

// One parsed address of `entry`, checked: a mailbox with a plain address and a name without line breaks.
Mailbox CheckedMailbox(InternetAddress* address, const std::string& field, const std::string& entry) {
    if (!g_type_check_instance_is_a(reinterpret_cast<GTypeInstance*>(address), internet_address_mailbox_get_type()))
        FailAddress(field, entry, "is a group, not an e-mail address.");
    // GMime gives an A-label domain back decoded; it goes out as A-labels again.
    const char* decodedAddress = internet_address_mailbox_get_addr(reinterpret_cast<InternetAddressMailbox*>(address));
    const std::optional<std::string> bare =
        decodedAddress ? AsciiDomainAddress(decodedAddress) : std::optional<std::string>();
    // Conversion comes before this test because IsPlainAddress takes ASCII domains only and would
    // refuse every Unicode one.
    if (!bare || !IsPlainAddress(*bare)) FailAddress(field, entry, "is not a valid e-mail address.");
    const char* decoded = internet_address_get_name(address);
    const std::string name = decoded ? decoded : "";
    // An encoded word may decode to a line break; GMime would encode it again, but it has no place in a name.
    if (name.find_first_of("\r\n") != std::string::npos) FailAddress(field, entry, "contains a line break.");
    return {name, *bare};
}

}  // namespace

std::vector<Mailbox> ParseAddressList(std::string_view list, const std::string& field) {
    EnsureGMimeStarted();
    std::vector<Mailbox> mailboxes;
    for (const std::string& entry : SplitText(list, kListSeparator)) {
        if (IsBlankText(entry)) continue;
        // Tested on the raw entry, before GMime parses it, because a header parser may take a line
        // break as folding and drop it unnoticed.
        if (entry.find_first_of("\r\n") != std::string::npos) FailAddress(field, entry, "contains a line break.");
        GObjectPtr<InternetAddressList> parsed(internet_address_list_parse(nullptr, entry.c_str()));
        const int count = parsed ? internet_address_list_length(parsed.get()) : 0;
        if (count == 0) FailAddress(field, entry, "is not a valid e-mail address.");
        for (int i = 0; i < count; ++i)
            mailboxes.push_back(CheckedMailbox(internet_address_list_get_address(parsed.get(), i), field, entry));
    }
    return mailboxes;
}

std::size_t CountAddresses(std::string_view list) {
    EnsureGMimeStarted();
    std::size_t count = 0;
    for (const std::string& entry : SplitText(list, kListSeparator)) {
        if (IsBlankText(entry)) continue;
        GObjectPtr<InternetAddressList> parsed(internet_address_list_parse(nullptr, entry.c_str()));
        const int found = parsed ? internet_address_list_length(parsed.get()) : 0;
        count += found > 1 ? static_cast<std::size_t>(found) : 1;
    }
    return count;
}

Mailbox ParseSingleAddress(std::string_view text, const std::string& field) {
    std::vector<Mailbox> mailboxes = ParseAddressList(text, field);
    // Catches both no mailbox (an empty or blank text) and several, so front() has an element to
    // return.
    if (mailboxes.size() != 1) FailAddress(field, text, "must be exactly one e-mail address.");
    return mailboxes.front();
}

}  // namespace pellora
