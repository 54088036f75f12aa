// Address lists as callers of Send give them: ";"-separated entries, each an
// address with an optional display name. Parsing refuses anything that could
// carry a line break into a header or an SMTP command.
#pragma once

#include "common/TextTools.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

struct Mailbox {
    std::string Name;     // display name, UTF-8, may be empty
    std::string Address;  // the bare address; its domain in ASCII (A-labels), its local part UTF-8
};

// Between the entries of address and attachment lists. SplitText gives the
// entries as they are (not trimmed); an empty list has none.
inline constexpr std::string_view kListSeparator = ";";

// "@" + domain unless the domain already holds an "@".
std::string DomainSuffix(const std::string& defaultDomain);

// Appends `domain` to every entry without "@" that is not blank; blank
// entries stay as they are, and an empty list stays empty.
void CompleteAddresses(std::string& list, const std::string& domain);

// The mailboxes of a list; blank entries are skipped. `field` ("To", "Cc", ...)
// names the list in the failure, a PelloraError 50032 that quotes the entry.
std::vector<Mailbox> ParseAddressList(std::string_view list, const std::string& field);

// Exactly one mailbox, for the sender.
Mailbox ParseSingleAddress(std::string_view text, const std::string& field);

// local@domain: a dot-atom local part (ASCII, or UTF-8 for SMTPUTF8) and an ASCII domain.
bool IsPlainAddress(std::string_view address);

// Whether the local part holds anything beyond ASCII, so that only a server
// offering SMTPUTF8 may take the address.
bool HasUnicodeLocalPart(std::string_view address);

// The address with a Unicode domain turned into A-labels (IDNA 2008 through
// libidn2); an ASCII domain is left as it is. Empty when the domain cannot be
// converted.
std::optional<std::string> AsciiDomainAddress(std::string_view address);

// How many addresses a list holds as a mail reader would read it, valid or
// not: each ";" entry counts at least once, and once per address GMime finds
// in it (an unquoted "," separates two).
std::size_t CountAddresses(std::string_view list);

}  // namespace pellora
