/*
 * Finds a definition file from a reference text, loads it as XML, changes single attributes in
 * memory and reads attributes back with defaults. GetDef splits the reference, lets
 * LocateDefinition pick the named or the default file, has LoadDefinitionFile check size and
 * shape, and then runs ApplyOverride on the remaining parts from left to right. The document it
 * returns belongs to the caller, who passes it to the GetAttribute readers; the typed readers
 * build on the text reader. Failures are raised as PelloraError, with separate numbers for
 * locating, loading, overriding and reading.
 */
#include "server/settings/Definitions.h"

#include "common/Error.h"
#include "common/Numeric.h"
#include "common/TextTools.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace pellora {

namespace {

constexpr std::int32_t kErrorOverrideNoMatch = 50343;
constexpr std::int32_t kErrorDefinitionNotFound = 50344;
constexpr std::int32_t kErrorOverrideNotAttribute = 50345;
constexpr std::int32_t kErrorDefinitionNotLoaded = 50346;
constexpr std::int32_t kErrorOverrideBadExpression = 50347;
constexpr std::int32_t kErrorInvalidDouble = 50303;
constexpr std::int32_t kErrorInvalidBoolean = 50304;

// The two slashes belong to the separator, so later parts arrive without them and ApplyOverride
// puts them back. A semicolon that is not followed by two slashes stays part of the value.
constexpr std::string_view kPartSeparator = ";//";
constexpr const char* kUtilities = "Utilities";

// These two sources carry a blank where the others have a comma.
constexpr const char* kDoubleSource = "Pellora.EXE, Utilities GetAttributeDouble";
constexpr const char* kBooleanSource = "Pellora.EXE, Utilities GetAttributeBoolean";

// A name from a request must stay a plain file name of the kind's folder.
bool CanNameFile(std::string_view name) {
    // Both kinds of slash are refused on every platform, and so is an embedded NUL, at which a C
    // string path would end early.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<fs::path> FindRegularFile(const InstallFolder& install, const std::string& folder,
                                        const std::string& fileName) {
    std::optional<fs::path> found = install.Find(folder + "/" + fileName);
    std::error_code ec;
    // A folder of that name does not count as found, and a file that cannot be examined is treated
    // as absent instead of raising an error.
    if (found && fs::is_regular_file(*found, ec)) return found;
    return std::nullopt;
}

// The flag tells GetDef whether the first part of the reference was used up as a file name or
// still has to be applied as an override.
struct DefinitionFile {
    fs::path path;
    bool namedByReference = false;
};

// Tries the name as given, then with .xml added, then the default file of the kind: "invoice" of
// kind "Page" looks for PageDefinitions/invoice, PageDefinitions/invoice.xml and
// PageDefinitions/defaultPage.xml. An unknown name is no error here; the result only records that
// the default was taken.
DefinitionFile LocateDefinition(const InstallFolder& install, const std::string& name,
                                const std::string& kind) {
    const std::string folder = kind + "Definitions";
    if (CanNameFile(name)) {
        for (const std::string& candidate : {name, name + ".xml"})
            if (auto found = FindRegularFile(install, folder, candidate)) return {*found, true};
    }
    if (auto found = FindRegularFile(install, folder, "default" + kind + ".xml"))
        return {*found, false};
    throw PelloraError(kErrorDefinitionNotFound, ServerSource(kUtilities, "Get" + kind + "Def"),
                       kind + " definition file not found");
}

}  // namespace

// Leaves out the default file, so false does not mean that GetDef would fail for want of a file.
bool DefinitionExists(const InstallFolder& install, const std::string& name, const std::string& kind) {
    if (!CanNameFile(name)) return false;
    for (const std::string& candidate : {name, name + ".xml"})
        if (FindRegularFile(install, kind + "Definitions", candidate)) return true;
    return false;
}

namespace {

// Reads the whole file, or nothing when it exceeds `limit`.
std::optional<std::string> ReadBounded(const fs::path& path, std::uintmax_t limit) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    // The size is tested before any memory is reserved or any content read. A size that cannot be
    // determined gives nothing as well.
    if (ec || size > limit) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // The file may have become shorter since its size was taken; without this the text would end
    // in NUL characters that were never in the file.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// Parsed as a fragment so that stray top-level text is kept and seen here
// instead of being dropped: a definition has one root element and nothing else.
bool HasSingleRoot(const pugi::xml_document& document) {
    int elements = 0;
    for (pugi::xml_node child : document.children()) {
        if (child.type() == pugi::node_element) ++elements;
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) return false;
    }
    // Fragment parsing also accepts a document without elements, so zero has to be refused here
    // just as two or more are.
    return elements == 1;
}

// Returns the error for the caller to throw. A file that is too large, unreadable, malformed or of
// the wrong shape gives the same message, so the cause cannot be told from it.
PelloraError LoadFailure(const std::string& kind) {
    return PelloraError(kErrorDefinitionNotLoaded, ServerSource(kUtilities, "GetDef"),
                        "Could not load " + kind + " definition file");
}

// Document type declarations are skipped, never expanded (pugixml has no DTD
// support), so entity bombs cannot grow the document.
pugi::xml_document LoadDefinitionFile(const fs::path& path, const std::string& kind) {
    std::optional<std::string> text = ReadBounded(path, kMaxDefinitionFileBytes);
    if (!text) throw LoadFailure(kind);
    pugi::xml_document document;
    const unsigned options = pugi::parse_default | pugi::parse_fragment;
    // load_buffer makes its own copy of the text, so the document stays valid after the local
    // string is gone.
    if (!document.load_buffer(text->data(), text->size(), options) || !HasSingleRoot(document))
        throw LoadFailure(kind);
    return document;
}

// Gives the first match in document order. pugixml reports a malformed expression by an exception
// of its own, which is turned into a PelloraError here so that callers meet one error type.
pugi::xpath_node SelectForOverride(const pugi::xml_document& document, const std::string& search) {
    try {
        return document.select_node(search.c_str());
    } catch (const pugi::xpath_exception& error) {
        throw PelloraError(kErrorOverrideBadExpression, ServerSource(kUtilities, "GetDef"),
                           "Could not run search expression " + search + ": " +
                               error.result().description());
    }
}

// Sets one attribute from a part such as "page/@paper size=A4": the text before the first equals
// sign becomes "page/@paper_size", is searched for as "//page/@paper_size", and the match gets the
// value "A4". When several attributes match, only the first is changed.
void ApplyOverride(pugi::xml_document& document, const std::string& part,
                   const std::string& kind) {
    // Splitting at the first equals sign lets the value contain more of them, but keeps the
    // expression from using one, as in a predicate. Without an equals sign the attribute is set to
    // empty text, which the readers treat like a missing attribute.
    const std::size_t equals = part.find('=');
    std::string expression = part.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : part.substr(equals + 1);
    // Blanks are replaced in the expression only; those in the value are kept.
    std::replace(expression.begin(), expression.end(), ' ', '_');
    const std::string search = expression.starts_with("//") ? expression : "//" + expression;

    const pugi::xpath_node found = SelectForOverride(document, search);
    if (!found)
        throw PelloraError(kErrorOverrideNoMatch, ServerSource(kUtilities, "GetDef"),
                           "Expression " + expression + " did not find any matches in the " +
                               kind + " definition file");
    if (!found.attribute())
        throw PelloraError(kErrorOverrideNotAttribute, ServerSource(kUtilities, "GetDef"),
                           "Expression " + expression +
                               " is malformed. The correct format is "
                               "//element[/element/...]/@attribute=value");
    found.attribute().set_value(value.c_str());
}

// No match gives an empty node, while a match that is an attribute, a text or the document itself
// is an error. The node returned points into the document and must not outlive it.
pugi::xml_node SelectElement(const pugi::xml_node& document, const std::string& expression) {
    const std::string source = ServerSource(kUtilities, "GetAttribute");
    pugi::xpath_node found;
    try {
        found = document.select_node(expression.c_str());
    } catch (const pugi::xpath_exception& error) {
        throw PelloraError(kErrorBadAttributeExpression, source,
                           "Could not run search expression " + expression + ": " +
                               error.result().description());
    }
    if (!found) return {};
    if (found.attribute() || found.node().type() != pugi::node_element)
        throw PelloraError(kErrorBadAttributeExpression, source,
                           "Expression " + expression + " does not select an element");
    return found.node();
}

// With an empty default, a missing element, a missing attribute and an empty attribute all come
// back as empty text, so the typed readers need a single test before using their own default.
std::string ReadAttributeText(const pugi::xml_node& document, const std::string& expression,
                              const std::string& attribute) {
    return GetAttribute(document, expression, attribute, std::string());
}

}  // namespace

pugi::xml_document GetDef(const InstallFolder& install, const std::string& reference,
                          const std::string& kind) {
    // In "invoice;//page/@size=A4" the first part names the file and the second is an override. A
    // reference that starts with an override, "//page/@size=A4", holds slashes and so cannot name
    // a file; the default is loaded and the loop starts at part 0 to apply it. An unknown plain
    // name takes the same path and, matching no attribute, ends in an error instead of quietly
    // giving the default definition.
    std::vector<std::string> parts = SplitText(reference, kPartSeparator);
    if (parts.empty()) parts.emplace_back();  // no reference names the default definition
    const DefinitionFile file = LocateDefinition(install, parts.front(), kind);
    pugi::xml_document document = LoadDefinitionFile(file.path, kind);
    // An empty part adds nothing: an empty name means the default definition.
    for (std::size_t i = file.namedByReference ? 1 : 0; i < parts.size(); ++i)
        if (!parts[i].empty()) ApplyOverride(document, parts[i], kind);
    return document;
}

std::string GetAttribute(const pugi::xml_node& document, const std::string& expression,
                         const std::string& attribute, const std::string& defaultValue) {
    const pugi::xml_node element = SelectElement(document, expression);
    // The default stands in for a missing attribute only, so a missing element stays
    // distinguishable when the default is not empty.
    if (!element) return {};
    // pugixml gives an empty string, not a null pointer, for an attribute that does not exist, so
    // the first character can be tested directly.
    const char* value = element.attribute(attribute.c_str()).value();
    return *value != '\0' ? std::string(value) : defaultValue;
}

double GetAttributeDouble(const pugi::xml_node& document, const std::string& expression,
                          const std::string& attribute, double defaultValue) {
    const std::string text = ReadAttributeText(document, expression, attribute);
    if (text.empty()) return defaultValue;
    if (std::optional<double> number = ParseNumber(text)) return *number;
    throw PelloraError(kErrorInvalidDouble, kDoubleSource,
                       "Attribute " + attribute + " has an invalid value");
}

// Only numbers are understood: "1" is true, "0" and "2" are false, and a word that is not numeric
// raises an error.
bool GetAttributeBoolean(const pugi::xml_node& document, const std::string& expression,
                         const std::string& attribute, bool defaultValue) {
    const std::string text = ReadAttributeText(document, expression, attribute);
    if (text.empty()) return defaultValue;
    if (std::optional<double> number = ParseNumber(text)) return *number == 1.0;
    throw PelloraError(kErrorInvalidBoolean, kBooleanSource,
                       "Attribute " + attribute + " has an invalid value");
}


}  // namespace pellora
