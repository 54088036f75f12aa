// A definition reference with its overrides, then attribute expressions, over
// one definition file of an installation folder.
#include "FuzzInput.h"

#include "common/Error.h"
#include "common/InstallFolder.h"
#include "server/settings/Definitions.h"

namespace {

// Built on the first call and reused for later inputs, so the two definition files are written
// once per process.
const pellora::InstallFolder& Installation() {
    static const pellora::InstallFolder install = [] {
        const auto root = pellora::fuzz::ScratchFolder() / "install";
        // The folders must exist first, as WriteFile makes none and aborts when it cannot write.
        std::filesystem::create_directories(root / "FUZZDefinitions");
        pellora::fuzz::WriteFile(root / "FUZZDefinitions" / "defaultFUZZ.xml",
                                 "<?xml version=\"1.0\"?>\n<fuzz>\n  <path username=\"u\" password=\"\"/>\n"
                                 "  <content attach=\"0\" size=\"1.5\"/>\n"
                                 "  <tags others=\"absolute\" img=\"embed\"><tag name=\"x\"/></tags>\n</fuzz>\n");
        pellora::fuzz::WriteFile(root / "FUZZDefinitions" / "other.xml", "<fuzz><content attach=\"1\"/></fuzz>");
        return pellora::InstallFolder(root);
    }();
    return install;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first part is the definition reference; the other two go unchanged to each of the three
    // attribute readers.
    const auto parts = pellora::fuzz::SplitInput(data, size, 3);
    // A refused reference ends this input here, since there is no document to read. The inner try
    // blocks let each reader run on the same document even when the one before it threw.
    try {
        const pugi::xml_document document = pellora::GetDef(Installation(), parts[0], "FUZZ");
        try {
            pellora::GetAttribute(document, parts[1], parts[2], "default");
        } catch (const pellora::PelloraError&) {
        }
        try {
            // The fallback differs in type for each reader: a text, a number, a truth value.
            pellora::GetAttributeDouble(document, parts[1], parts[2], 0.5);
        } catch (const pellora::PelloraError&) {
        }
        try {
            pellora::GetAttributeBoolean(document, parts[1], parts[2], true);
        } catch (const pellora::PelloraError&) {
        }
    } catch (const pellora::PelloraError&) {
    }
    return 0;
}
