/*
 * Holds an installation's settings in memory and moves them to and from disk. Ini owns the
 * sections: those of the settings file, and one for each queue definition, which lives in its own
 * XML file. Ini::Load fills them and records the parts it could not read, edits then change
 * Setting values, and Ini::Save removes deleted sections before it writes changed ones. Each
 * Setting keeps its original value beside the current one, which is how changes are found. Secrets
 * are unscrambled on load and scrambled again only in the text to be written.
 */
#include "config/model/Model.h"

#include "common/Error.h"
#include "common/FileModes.h"
#include "common/Guid.h"
#include "common/InstallationUser.h"
#include "common/Scrambler.h"
#include "common/ScramblerKey.h"
#include "common/TextCase.h"
#include "common/TextFile.h"
#include "common/TextTools.h"
#include "common/Utf8Text.h"
#include "config/model/ModelErrors.h"
#include "server/queue/QueueStore.h"
#include "server/settings/Definitions.h"
#include "server/settings/INIFile.h"

#include <algorithm>
#include <sstream>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace pellora::config {

// Builds the source text of an error, such as "PelloraConfig.exe, Ini, Load".
std::string ConfigSource(const std::string& className, const std::string& operation) {
    return "PelloraConfig.exe, " + className + ", " + operation;
}

namespace {

constexpr std::int32_t kEncryptStringError = 500111;
constexpr std::int32_t kDecryptStringError = 500112;

// The GUID makes the key unique and it stays fixed, so a section can be found by key even after
// SetDeleted has changed its name.
std::string NewKey(std::string_view name) { return std::string(name) + "|" + GenerateGUID(); }

// NULs, blanks and tabs count as nothing too, so a file holding only those is treated like a new
// one.
bool IsBlankAfterLineEndsRemoved(const std::string& text) {
    for (char c : text)
        if (c != '\r' && c != '\n' && c != '\0' && c != ' ' && c != '\t') return false;
    return true;
}

// An unknown prefix takes the type of the section before it: after "SQL:Main", a section "FOO:x"
// is also loaded as SQL.
SectionType TypeOfPrefix(const std::string& prefix, SectionType previous) {
    const std::string upper = UpperText(prefix);
    if (upper == "SQL") return SectionType::Sql;
    if (upper == "ADMIN") return SectionType::Admin;
    if (upper == "MAIL") return SectionType::Mail;
    return previous;
}

// A queue name becomes a file name of QUEUEDefinitions, so it must stay one.
bool IsPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The length 3 is given because the text ends in a NUL, which would otherwise end the literal
// early and go unsearched.
bool HasLineBreakOrNul(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Characters XML 1.0 cannot carry: a definition holding one could not be read back.
bool HasXmlForbiddenControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // As a signed char, a UTF-8 byte from 0x80 up would be negative and look like a control
        // character.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 && u != '\t' && u != '\n' && u != '\r';
    });
}

// Gives refused saves one error number and wording. The reason goes in the details, so callers
// that print a message must add them.
[[noreturn]] void FailSave(const std::string& section, const std::string& reason) {
    throw PelloraError(kErrorSectionNotSaved, ConfigSource("Section", "Save"), "Could not save section " + section,
                       reason);
}

// An entry the configuration cannot read, with the entry, so the load can
// name its line.
class EntryError : public PelloraError {
public:
    EntryError(const PelloraError& error, std::string entry) : PelloraError(error), entry_(std::move(entry)) {}
    const std::string& Entry() const { return entry_; }

private:
    std::string entry_;
};

// Model errors keep their number and details in the text; other exceptions have only what().
std::string ReasonOf(const std::exception& e) {
    if (const auto* error = dynamic_cast<const PelloraError*>(&e)) {
        std::string text = "error " + std::to_string(error->Number()) + ": " + error->Description();
        if (!error->Details().empty()) text += " " + error->Details();
        return text;
    }
    return e.what();
}

// For faults that make the whole file unusable. Faults in a single section are collected in
// loadFailures_ instead, and the load goes on.
[[noreturn]] void FailFileLoad(const fs::path& path, const std::string& reason) {
    throw PelloraError(kErrorIniNotLoaded, ConfigSource("Ini", "Load"),
                       "Could not load the settings file " + path.string() + ": " + reason);
}

// Where and why a queue definition does not parse; pugixml counts bytes.
std::pair<std::size_t, std::string> XmlProblem(const fs::path& path) {
    std::string text;
    try {
        text = ReadWholeFile(path);
    } catch (const std::exception& e) {
        return {0, e.what()};
    }
    pugi::xml_document document;
    const pugi::xml_parse_result parsed =
        document.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_fragment);
    if (parsed) return {0, {}};
    const auto offset = static_cast<std::size_t>(std::max<std::ptrdiff_t>(parsed.offset, 0));
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(
                                     text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(offset, text.size())), '\n'));
    return {line, parsed.description()};
}

// Tells three states apart for ChangedElsewhere: missing (empty optional), readable (the text) and
// unreadable (a fixed marker). A file that is unreadable both times therefore counts as unchanged.
std::optional<std::string> ContentOf(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    try {
        return ReadWholeFile(file);
    } catch (const std::exception&) {
        return std::string("\0unreadable", 11);  // differs from any text that was read
    }
}

// A missing file gives an empty profile, so that a save can create it.
ProfileFile LoadProfileOrEmpty(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return ProfileFile();
    return ProfileFile::Load(path);
}

}  // namespace

// ---------------------------------------------------------------- Section

Section::Section(Ini& owner, std::string name, SectionType type)
    : ini_(&owner), name_(std::move(name)), type_(type), key_(NewKey(name_)) {}

// A deleted section is renamed, for example "SQL:Main" to "SQL:Main|" and a GUID. That frees the
// name for a new section while the old one waits for Save.
void Section::SetDeleted(bool deleted) {
    if (deleted == deleted_) return;
    if (deleted) {
        name_ += "|" + GenerateGUID();
    } else {
        const std::string restored = DiskName();
        // The name may have been taken since the deletion. The check comes before any change, so a
        // refusal leaves the section deleted.
        if (ini_->GetSection(restored) != nullptr)
            throw PelloraError(kErrorDuplicateSection, ConfigSource("Section", "IsDeleted"),
                               "A section named " + restored + " exists already");
        name_ = restored;
    }
    deleted_ = deleted;
}

// The name without the suffix SetDeleted adds. With no bar in it, find gives npos and the whole
// name is returned.
std::string Section::DiskName() const { return name_.substr(0, name_.find('|')); }

// Does not look for an existing setting of that name; SetValue does. Settings are held by pointer,
// so the reference stays valid while the list grows.
Setting& Section::Add(std::string name, std::string value) {
    settings_.push_back(std::make_unique<Setting>(*this, std::move(name), std::move(value)));
    return *settings_.back();
}

// Removes the first setting with exactly this name, and does nothing if there is none.
void Section::Delete(std::string_view name) {
    const auto found = std::find_if(settings_.begin(), settings_.end(),
                                    [&](const std::unique_ptr<Setting>& s) { return s->Name == name; });
    if (found != settings_.end()) settings_.erase(found);
}

Setting* Section::Item(std::string_view name) { return GetSetting(name); }

// Positions start at 1. Position 0 wraps to a huge index, which at() rejects with an exception
// like any other outside the list.
Setting& Section::Item(std::size_t position) const { return *settings_.at(position - 1); }

Setting* Section::GetSetting(std::string_view name) const {
    for (const auto& setting : settings_)
        if (setting->Name == name) return setting.get();
    return nullptr;
}

// A missing setting and an empty one both give an empty text; GetSetting tells them apart.
std::string Section::GetValue(std::string_view name) const {
    const Setting* setting = GetSetting(name);
    return setting != nullptr ? setting->Value : std::string();
}

void Section::SetValue(std::string_view name, std::string value) {
    if (Setting* setting = GetSetting(name))
        setting->Value = std::move(value);
    else
        Add(std::string(name), std::move(value));
}

// A deleted section counts as changed even when its settings are not, since it still has to be
// removed from disk.
bool Section::HasChanges() const {
    return deleted_ || std::any_of(settings_.begin(), settings_.end(),
                                   [](const std::unique_ptr<Setting>& s) { return s->HasChanges(); });
}

// Restores values only: settings added since the load stay in the list and removed ones do not
// come back.
void Section::RollBack() {
    for (const auto& setting : settings_) setting->Value = setting->OriginalValue;
}

// Makes the present state the unchanged one. Empty settings the file did not hold are dropped
// first, so that they are not written as new entries; an empty one that was loaded is kept.
void Section::KeepAsLoaded(const std::vector<std::string>& loadedNames) {
    std::erase_if(settings_, [&](const std::unique_ptr<Setting>& s) {
        return s->Value.empty() && std::find(loadedNames.begin(), loadedNames.end(), s->Name) == loadedNames.end();
    });
    for (const auto& setting : settings_) setting->OriginalValue = setting->Value;
}

// Sets the original value as well, so that a freshly loaded setting does not count as a change.
void Section::AddLoaded(std::string name, std::string value) {
    Setting& setting = Add(std::move(name), std::move(value));
    setting.OriginalValue = setting.Value;
}

// The name is checked again here because it goes straight into a path; a separator in it would
// lead out of the queue folder.
fs::path Section::QueueFile() const {
    const std::string name = DiskName();
    if (!IsPlainFileName(name))
        throw PelloraError(kErrorBadQueueName, ConfigSource("Section", "QueueFile"),
                           "The queue name " + name + " cannot be used as a file name");
    return ini_->Home().Locate(std::string(kQueueFolder) + "/" + name + ".xml");
}

void Section::Load() {
    if (type_ == SectionType::Queue) {
        // Set before the reading starts, so a section whose load fails is already marked as
        // original and has no settings.
        original_ = true;
        settings_.clear();
        LoadQueue();
        return;
    }
    ProfileFile file;
    try {
        file = ProfileFile::Load(ini_->Path());
    } catch (const std::exception& e) {
        throw PelloraError(kErrorIniNotLoaded, ConfigSource("Section", "Load"),
                           "Could not load the settings file " + ini_->Path().string() + ": " + e.what());
    }
    Load(file);
}

// Takes a file that is already parsed, so that Ini::Load can serve all its sections from one read.
void Section::Load(const ProfileFile& settingsFile) {
    original_ = true;
    settings_.clear();
    if (type_ == SectionType::Queue)
        LoadQueue();
    else
        LoadEntries(settingsFile.ReadSection(DiskName()));
}

// Every attribute of the definition, in document order, is one setting.
void Section::LoadQueue() {
    // The queue's own file, else the template a new queue starts from.
    std::error_code ec;
    const bool exists = fs::is_regular_file(QueueFile(), ec);
    // The whole document is kept, because SaveQueue writes the changed attributes back into it and
    // so preserves its other content.
    definition_.reset(GetDef(ini_->Home(), exists ? DiskName() + ".xml" : std::string(), "QUEUE"));
    struct Collector : pugi::xml_tree_walker {
        Section* section;
        bool for_each(pugi::xml_node& node) override {
            for (pugi::xml_attribute attribute : node.attributes())
                section->AddLoaded(attribute.name(), attribute.value());
            // True keeps the walk going through the rest of the tree.
            return true;
        }
    } collector;
    // Must be set before the walk, which uses the pointer for each attribute it meets.
    collector.section = this;
    definition_.traverse(collector);
}

// The section arrives as NUL-separated entries. Each is split at its first equals sign, so "A=b=c"
// is A with the value "b=c". One without an equals sign stops the section's load.
void Section::LoadEntries(const std::string& sectionText) {
    for (const std::string& entry : SplitText(sectionText, '\0')) {
        if (entry.empty()) continue;
        const auto eq = entry.find('=');
        if (eq == std::string::npos)
            throw EntryError(PelloraError(kErrorBadParameter, ConfigSource("Section", "Load"),
                                          "Could not load a parameter from string " + entry +
                                              ". Parameters are expected to be in the form Name=Value. Section " +
                                              name_ + ". Please check configuration settings for Pellora."),
                             entry);
        std::string name = entry.substr(0, eq);
        std::string value = entry.substr(eq + 1);
        // Secrets are held in plain text in the model, so validators and callers see the real
        // value. Either failure is wrapped with its entry, which lets the load report a line
        // number.
        if (IsPasswordKey(name)) {
            try {
                value = DecryptString(value, ini_->ScramblerKey(), ScramblerOwner::Config);
            } catch (const PelloraError& e) {
                throw EntryError(e, entry);
            } catch (const std::exception& e) {
                throw EntryError(PelloraError(kDecryptStringError, "PelloraConfig, ConfigUtils, DecryptString",
                                              "The value of " + name + " cannot be unscrambled: " + e.what()),
                                 entry);
            }
        }
        AddLoaded(std::move(name), std::move(value));
    }
}

void Section::Save() {
    const std::string title = type_ == SectionType::Queue ? "QUEUE:" + DiskName() : DiskName();
    // What could not be read must not be replaced by what the model holds in its place. The title
    // carries the QUEUE: prefix because the load failures are recorded that way.
    if (ini_->WasUnreadable(title))
        FailSave(name_, "It could not be read when the settings were loaded; correct it in its file first.");
    if (type_ == SectionType::Queue)
        SaveQueue();
    else
        SaveEntries();
    // Reached only after a successful write; after a failure the changes still count as unsaved.
    for (const auto& setting : settings_) setting->OriginalValue = setting->Value;
}

void Section::SaveQueue() {
    // The settings go to the first queue element of the document.
    pugi::xml_node queue = definition_.select_node("//queue").node();
    if (!queue) FailSave(name_, "The definition has no queue element.");
    for (const auto& setting : settings_) {
        if (setting->Name.empty() || HasXmlForbiddenControl(setting->Name) || HasXmlForbiddenControl(setting->Value))
            FailSave(name_, "The attribute " + setting->Name + " holds a character a definition cannot carry.");
        // An existing attribute is updated in place and a new one appended. Attributes without a
        // setting are left as they are.
        pugi::xml_attribute attribute = queue.attribute(setting->Name.c_str());
        if (!attribute) attribute = queue.append_attribute(setting->Name.c_str());
        attribute.set_value(setting->Value.c_str());
    }
    // The text is complete in memory before the file is touched, and it then replaces the file in
    // one step, so a reader does not meet half a definition.
    std::ostringstream text;
    definition_.save(text, "  ");
    try {
        const fs::path file = QueueFile();
        // The folder may not exist yet when the first queue is saved.
        MakeFolders(file.parent_path());
        ReplaceFileAtomically(file, text.str());
    } catch (const PelloraError&) {
        // Passed on as it is, so that an error such as a bad queue name keeps its own number.
        throw;
    } catch (const std::exception& e) {
        FailSave(name_, e.what());
    }
}

// Entries as the file holds them. Anything the reader would see differently
// (a line break that starts a new entry or section, an entry beyond the
// section limit) is refused rather than written.
std::vector<std::string> Section::EntriesToWrite() {
    // A closing bracket would end the section line early, and a line break would start a new line.
    if (name_.empty() || HasLineBreakOrNul(name_) || name_.find(']') != std::string::npos)
        FailSave(name_, "The section name cannot be written to the settings file.");
    std::vector<std::string> entries;
    std::size_t total = 0;
    for (const auto& setting : settings_) {
        const std::string& name = setting->Name;
        // Each of these would be read back differently: a setting "A=B" with value "c" would
        // return as A with "B=c", and a leading semicolon or bracket makes a comment or a section
        // line. The test for empty comes first because front() needs a character.
        if (name.empty() || name.find('=') != std::string::npos || HasLineBreakOrNul(name) ||
            TrimBlanks(name) != name || name.front() == ';' || name.front() == '[')
            FailSave(name_, "The setting name " + name + " cannot be written to the settings file.");
        if (HasLineBreakOrNul(setting->Value))
            FailSave(name_, "The value of " + name + " holds a line break.");
        // The readers refuse a whole file that is not UTF-8.
        if (!IsValidUtf8(name) || !IsValidUtf8(setting->Value))
            FailSave(name_, "The setting " + name + " is not UTF-8 text.");
        std::string value = setting->Value;
        if (IsPasswordKey(name)) {
            std::string key;
            try {
                // The key is asked for only when there is a secret to scramble, so other sections
                // can be saved without one.
                key = ini_->ScramblerKey();
            } catch (const std::runtime_error& e) {
                throw PelloraError(kEncryptStringError, "PelloraConfig, ConfigUtils, EncryptString", e.what());
            }
            // Only the copy is scrambled; the setting itself keeps its plain value.
            value = EncryptString(value, key, ScramblerOwner::Config);
        }
        entries.push_back(name + "=" + value);
        // Counts one more character for each entry's separator: "Driver=x" takes 9. A total equal
        // to the limit still passes.
        total += entries.back().size() + 1;
    }
    if (total > kSectionLimit)
        FailSave(name_, "Its entries take " + std::to_string(total) + " characters; a section may take at most " +
                            std::to_string(kSectionLimit) + ".");
    return entries;
}

void Section::SaveEntries() {
    // Done before the file is opened and outside the try, so a refusal touches nothing and is not
    // wrapped a second time.
    const std::vector<std::string> entries = EntriesToWrite();
    try {
        // Read afresh at each save, so other sections are written back as they are on disk now and
        // not as this model loaded them.
        ProfileFile file = LoadProfileOrEmpty(ini_->Path());
        file.UpdateSection(name_, entries);
        file.Save(ini_->Path());
    } catch (const std::exception& e) {
        FailSave(name_, e.what());
    }
}

void Section::DeleteSection() {
    // By now SectionName holds the deletion suffix, so the name on disk has to be recovered first.
    const std::string name = DiskName();
    try {
        if (type_ == SectionType::Queue) {
            const fs::path file = QueueFile();
            std::error_code ec;
            fs::remove(file, ec);  // a file that is not there is fine
            if (ec) throw std::system_error(ec, "Could not remove " + file.string());
            return;
        }
        std::error_code ec;
        // Without a settings file there is nothing to remove.
        if (!fs::exists(ini_->Path(), ec)) return;
        ProfileFile file = ProfileFile::Load(ini_->Path());
        file.RemoveSection(name);
        file.Save(ini_->Path());
    } catch (const PelloraError&) {
        throw;
    } catch (const std::exception& e) {
        FailSave(name, e.what());
    }
}

// The newest message goes on top: "A" followed by "B" gives "B\r\nA\r\n".
void Section::AppendError(std::string_view message) {
    ValidationError = std::string(message) + "\r\n" + ValidationError;
}

bool Section::Validate() {
    switch (type_) {
        case SectionType::Mail: return ValidateMailSettings();
        case SectionType::Sql: return ValidateSqlSettings();
        case SectionType::Admin: return ValidateAdminSettings();
        case SectionType::Queue: return ValidateQueueSettings();
    }
    return false;
}

// ---------------------------------------------------------------- Ini

Ini::Ini(InstallFolder home) : home_(std::move(home)), path_(home_.Locate(kSettingsFileName)) {}

// Loaded on first need and then kept. A failed load stores nothing, so the next call tries again.
const std::string& Ini::ScramblerKey() {
    if (!key_) {
        try {
            key_ = LoadScramblerKey(home_);
        } catch (const std::runtime_error& e) {
            throw PelloraError(kDecryptStringError, "PelloraConfig, ConfigUtils, DecryptString", e.what());
        }
    }
    return *key_;
}

Section& Ini::Add(std::string name, SectionType type) {
    // The file matches section names without regard to case, so two live
    // sections may not differ in case alone.
    const bool taken = std::any_of(sections_.begin(), sections_.end(), [&](const auto& s) {
        return !s->IsDeleted() && EqualsIgnoreCase(s->SectionName(), name);
    });
    if (taken)
        throw PelloraError(kErrorDuplicateSection, ConfigSource("Ini", "Add"),
                           "A section named " + name + " exists already");
    // Refused at once, so that a queue which could not be saved does not enter the model.
    if (type == SectionType::Queue && !IsPlainFileName(name))
        throw PelloraError(kErrorBadQueueName, ConfigSource("Ini", "Add"),
                           "The queue name " + name + " cannot be used as a file name");
    // Sections are held by pointer, so references to them survive later additions.
    sections_.push_back(std::make_unique<Section>(*this, std::move(name), type));
    return *sections_.back();
}

void Ini::RemoveSection(const Section& section) {
    // Matches by address and not by name. The section is destroyed here, so references to it end.
    std::erase_if(sections_, [&](const std::unique_ptr<Section>& s) { return s.get() == &section; });
}

// A section that was loaded is only marked, and Save removes it from disk; one that was just added
// is dropped at once. An unknown name is ignored.
void Ini::Delete(std::string_view name) {
    Section* section = GetSection(name);
    if (section == nullptr) return;
    if (section->IsOriginal())
        section->SetDeleted(true);
    else
        RemoveSection(*section);
}

Section* Ini::Item(std::string_view key) {
    for (const auto& section : sections_)
        if (section->Key() == key) return section.get();
    return nullptr;
}

Section& Ini::Item(std::size_t position) const { return *sections_.at(position - 1); }

std::size_t Ini::Count() const {
    // Leaves out the administration section but includes those marked deleted, unlike
    // NumOfSections.
    return static_cast<std::size_t>(std::count_if(sections_.begin(), sections_.end(), [](const auto& s) {
        return s->Type() != SectionType::Admin;
    }));
}

std::size_t Ini::NumOfSections(SectionType type) const {
    return static_cast<std::size_t>(std::count_if(sections_.begin(), sections_.end(), [&](const auto& s) {
        return s->Type() == type && !s->IsDeleted();
    }));
}

// Matches with case, unlike Add. A deleted section is not found by its old name, which is what
// SetDeleted relies on.
Section* Ini::GetSection(std::string_view name) const {
    for (const auto& section : sections_)
        if (section->SectionName() == name) return section.get();
    return nullptr;
}

bool Ini::HasChanges() const {
    return std::any_of(sections_.begin(), sections_.end(), [](const auto& s) { return s->HasChanges(); });
}

std::string LoadFailure::Text() const {
    std::string text = file.string();
    if (line > 0) text += ", line " + std::to_string(line);
    text += ": ";
    if (!section.empty()) text += section + ": ";
    return text + reason;
}

bool Ini::WasUnreadable(std::string_view title) const {
    return std::any_of(loadFailures_.begin(), loadFailures_.end(),
                       [&](const LoadFailure& f) { return EqualsIgnoreCase(f.section, title); });
}

void Ini::RememberContent(const fs::path& file) { contents_.emplace_back(file, ContentOf(file)); }

// Run after a save, so that the program's own writes are not reported by ChangedElsewhere.
void Ini::RememberSavedContents() {
    contents_.clear();
    RememberContent(path_);
    for (const auto& section : sections_)
        if (section->Type() == SectionType::Queue && IsPlainFileName(section->SectionName()))
            RememberContent(home_.Locate(std::string(kQueueFolder) + "/" + section->SectionName() + ".xml"));
}

std::vector<fs::path> Ini::ChangedElsewhere() const {
    std::vector<fs::path> changed;
    // Compares optionals, so a file that has since appeared or vanished counts as changed, as well
    // as one with different text.
    for (const auto& [file, content] : contents_)
        if (ContentOf(file) != content) changed.push_back(file);
    return changed;
}

void Ini::Load(const std::string& fileName) {
    // Everything from an earlier load goes first, so references to the old sections are invalid
    // from here on.
    sections_.clear();
    validationError_.clear();
    loadFailures_.clear();
    contents_.clear();
    path_ = home_.Locate(fileName);
    std::string text;
    try {
        std::error_code ec;
        if (!fs::exists(path_, ec)) {
            try {
                // Only the owner may read or write the new file. Exclusive creation keeps it from
                // wiping one that another program makes at the same moment.
                CreateFileExclusively(path_, "", 0600);
            } catch (const std::system_error&) {
                if (!fs::exists(path_, ec)) throw;  // another writer made it meanwhile: fine
            }
        }
        // The size is checked before the reading, so an oversized file is not pulled into memory.
        if (fs::file_size(path_) > kSettingsFileLimit)
            throw SettingsFileError("The file is larger than " + std::to_string(kSettingsFileLimit) + " bytes.");
        text = ReadWholeFile(path_);
    } catch (const std::exception& e) {
        FailFileLoad(path_, e.what());
    }
    contents_.emplace_back(path_, text);
    // A blank file, such as one just created, has no section line and would be refused further on;
    // it gets an empty administration section instead.
    if (IsBlankAfterLineEndsRemoved(text)) {
        Add(kAdminSection, SectionType::Admin);
        return;
    }
    ProfileFile file;
    try {
        file = ProfileFile::Load(path_);
    } catch (const std::exception& e) {
        FailFileLoad(path_, e.what());
    }
    LoadSettingsSections(file);
    LoadQueueSections();
}

void Ini::LoadSettingsSections(const ProfileFile& file) {
    const std::vector<std::string> names = file.SectionNames();
    if (names.empty()) FailFileLoad(path_, "it holds entries but no [section] line.");
    // The type an unknown prefix gets if it comes before any known one.
    SectionType type = SectionType::Mail;
    std::vector<std::string> seen;
    for (const std::string& name : names) {
        if (name.empty()) continue;
        // Readers see only the first section of a name (any case); a repeat is not a section of its own.
        if (std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return EqualsIgnoreCase(s, name); }))
            continue;
        seen.push_back(name);
        const std::vector<std::string> parts = SplitText(name, ':');
        // "SQL:a:b" has three parts and "Main" one. Either is recorded as a failure, and the load
        // continues with the next section.
        if (parts.size() != 2) {
            loadFailures_.push_back({path_, file.LineOf(name), name,
                                     "Could not read section name: " + name +
                                         ". The expected format is SQL:name or MAIL:name"});
            continue;
        }
        type = TypeOfPrefix(parts[0], type);
        // Stands outside the try; the check for repeats above keeps it from meeting a name already
        // taken.
        Section& section = Add(name, type);
        try {
            section.Load(file);
        } catch (const EntryError& e) {
            // EntryError is caught ahead of the general handler because it knows the entry, which
            // gives the exact line instead of the section's.
            loadFailures_.push_back({path_, file.LineOf(name, e.Entry()), name, ReasonOf(e)});
            // The half-loaded section leaves the model, but its recorded failure still bars a save
            // under that name.
            RemoveSection(section);
        } catch (const std::exception& e) {
            loadFailures_.push_back({path_, file.LineOf(name), name, ReasonOf(e)});
            RemoveSection(section);
        }
    }
    // An unreadable administration section is still the one the file has:
    // an empty one stands in for it and cannot be saved over it.
    const bool adminLoaded = std::any_of(sections_.begin(), sections_.end(), [](const auto& s) {
        return EqualsIgnoreCase(s->SectionName(), kAdminSection);
    });
    if (!adminLoaded) Add(kAdminSection, SectionType::Admin);
}

void Ini::LoadQueueSections() {
    const std::optional<fs::path> folder = home_.Find(kQueueFolder);
    if (!folder) return;
    std::vector<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(*folder, ec)) {
        const std::string fileName = entry.path().filename().string();
        // A file called just ".xml" has four characters and would give an empty queue name.
        if (!entry.is_regular_file(ec) || fileName.size() <= 4) continue;
        if (!EqualsIgnoreCase(std::string_view(fileName).substr(fileName.size() - 4), ".xml")) continue;
        if (EqualsIgnoreCase(fileName, kQueueTemplate)) continue;
        names.push_back(fileName.substr(0, fileName.size() - 4));
    }
    // Directory order is unspecified, so sorting gives the queues the same order at each load.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) LoadQueueSection(name);
}

void Ini::LoadQueueSection(const std::string& name) {
    Section* section = nullptr;
    try {
        section = &Add(name, SectionType::Queue);
        const fs::path file = home_.Locate(std::string(kQueueFolder) + "/" + name + ".xml");
        // Remembered before it is parsed, so a definition that fails to load is also watched for
        // changes.
        RememberContent(file);
        section->Load();
    } catch (const std::exception& e) {
        const fs::path file = home_.Locate(std::string(kQueueFolder) + "/" + name + ".xml");
        // The parser's own reason and line are preferred. If the file parses, the fault lies
        // elsewhere, such as a name that differs from another only in case, and the caught error
        // is used.
        auto [line, reason] = XmlProblem(file);
        if (reason.empty()) reason = ReasonOf(e);
        loadFailures_.push_back({file, line, "QUEUE:" + name, reason});
        // Still null when Add itself refused the name, as nothing was added then.
        if (section != nullptr) RemoveSection(*section);
    }
}

void Ini::Save() {
    try {
        // Comes before the first write, so the wrong user changes nothing.
        RequireInstallationUser(home_.Root());
    } catch (const WrongUserError& e) {
        throw PelloraError(kErrorSectionNotSaved, ConfigSource("Ini", "Save"), e.what());
    }
    // Deletions go first: a new section may have the name of a deleted one, and removing that name
    // afterwards would take the new one from the disk. Walking backwards keeps the remaining
    // indexes valid while sections are erased.
    for (std::size_t i = sections_.size(); i-- > 0;) {
        if (!sections_[i]->IsDeleted()) continue;
        sections_[i]->DeleteSection();
        sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    for (std::size_t i = sections_.size(); i-- > 0;)
        if (sections_[i]->HasChanges()) sections_[i]->Save();
    RememberSavedContents();
}

void Ini::AppendError(std::string_view message) {
    validationError_ = std::string(message) + "\r\n" + validationError_;
}

// Does not stop at the first fault: each failing section adds its title and messages, so the text
// covers them all.
bool Ini::Validate() {
    validationError_.clear();
    for (const auto& section : sections_) {
        if (section->Validate()) continue;
        const std::string title = section->Type() == SectionType::Queue ? "QUEUE:" + section->SectionName()
                                                                          : section->SectionName();
        validationError_ += "\r\n" + title + "\r\n" + section->ValidationError;
    }
    return validationError_.empty();
}

}  // namespace pellora::config
