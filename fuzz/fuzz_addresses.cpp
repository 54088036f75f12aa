// Address lists as callers give them; no entry may bring a line break through.
#include "FuzzInput.h"

#include "common/Error.h"
#include "server/mail/MailAddresses.h"

namespace {

// Aborts on a CR or LF, because a crash is how the fuzzer learns of a broken rule; a thrown
// PelloraError would be swallowed by the entry point.
void RequireOneLine(const std::string& text) {
    if (text.find_first_of("\r\n") != std::string::npos) std::abort();
}

void RequireOneLine(const pellora::Mailbox& mailbox) {
    RequireOneLine(mailbox.Name);
    RequireOneLine(mailbox.Address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The text before the first NUL only feeds CompleteAddresses. Without a NUL the whole input
    // lands in parts[0] and the list is empty.
    const auto parts = pellora::fuzz::SplitInput(data, size, 2);
    std::string list = parts[1];
    try {
        for (const auto& mailbox : pellora::ParseAddressList(list, "To")) RequireOneLine(mailbox);
    } catch (const pellora::PelloraError&) {
    }
    // Separate try blocks, so a refused list does not keep the later calls from running.
    try {
        RequireOneLine(pellora::ParseSingleAddress(list, "From"));
    } catch (const pellora::PelloraError&) {
    }
    // These two calls stand outside any try: a PelloraError leaving them ends the run as a crash.
    pellora::IsPlainAddress(list);
    pellora::CompleteAddresses(list, parts[0]);
    try {
        for (const auto& mailbox : pellora::ParseAddressList(list, "Cc")) RequireOneLine(mailbox);
    } catch (const pellora::PelloraError&) {
    }
    return 0;
}
