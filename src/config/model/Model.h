// The configuration program's whole configuration while its window is open:
// an Ini owns Sections (settings file sections and queue definitions), each
// owning Settings. Values keep what was last loaded or saved, so the model can
// tell what changed, roll a section back, validate, and write only changes.
// Deleting a section waits for the next Save.
#pragma once

#include "common/InstallFolder.h"
#include "common/ProfileFile.h"

#include <pugixml.hpp>

#include <any>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora::config {

enum class SectionType { Mail = 0, Sql = 1, Admin = 2, Queue = 3 };

inline constexpr const char* kQueueFolder = "QUEUEDefinitions";
inline constexpr const char* kQueueTemplate = "defaultQUEUE.xml";

class Section;
class Ini;

// Why an entry of a queue's filter ("Field=pattern###...") would fail every
// request it is tried on; empty when each pattern compiles.
std::string FilterPatternError(const std::string& filter);

class Setting {
public:
    Setting(Section& owner, std::string name, std::string value)
        : Name(std::move(name)), Value(std::move(value)), owner_(&owner) {}

    std::string Name;           // case-sensitive
    std::string Value;          // passwords in clear
    std::string OriginalValue;  // as last loaded or saved; empty for a setting added since

    Section& OwnerSection() const { return *owner_; }
    bool HasChanges() const { return Value != OriginalValue; }

private:
    Section* owner_;
};

class Section {
public:
    Section(Ini& owner, std::string name, SectionType type);
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

    const std::string& SectionName() const { return name_; }
    SectionType Type() const { return type_; }
    // The name, "|" and a GUID: unique within the owning Ini.
    const std::string& Key() const { return key_; }
    Ini& IniFile() const { return *ini_; }

    std::any Tag;  // free for the windows
    std::string ValidationError;

    bool IsDeleted() const { return deleted_; }
    // Marking a section deleted moves its name aside ("|" and a GUID) so a
    // new section may take the old name.
    void SetDeleted(bool deleted);
    bool IsOriginal() const { return original_; }

    // Settings, in the order added.
    Setting& Add(std::string name, std::string value);
    void Delete(std::string_view name);
    Setting* Item(std::string_view name);
    Setting& Item(std::size_t position) const;  // from 1
    std::size_t Count() const { return settings_.size(); }
    auto begin() const { return settings_.begin(); }
    auto end() const { return settings_.end(); }

    Setting* GetSetting(std::string_view name) const;
    std::string GetValue(std::string_view name) const;
    void SetValue(std::string_view name, std::string value);

    bool HasChanges() const;
    void RollBack();
    // The values held now count as loaded, and entries added blank since
    // `loadedNames` are dropped: what a window writes back while it shows a
    // section (the default of a missing entry, a list's spelling) is no
    // change of its own.
    void KeepAsLoaded(const std::vector<std::string>& loadedNames);

    // Reads the section from the settings file (or the queue's definition,
    // falling back to the template) and marks it as on disk.
    void Load();
    void Load(const ProfileFile& settingsFile);
    // Writes the section whole; afterwards nothing has changes.
    void Save();
    // Removes the section (or the queue's definition file) from disk.
    void DeleteSection();

    // The queue definition as loaded; queue sections only.
    const pugi::xml_document& Definition() const { return definition_; }

    bool ValidateMailSettings();
    bool ValidateSqlSettings();
    bool ValidateAdminSettings();
    bool ValidateQueueSettings();
    bool Validate();
    // The newest message comes first: message, CR LF, then what was there.
    void AppendError(std::string_view message);

private:
    // The name without the "|" suffix a deleted section carries.
    std::string DiskName() const;
    void AddLoaded(std::string name, std::string value);
    void LoadQueue();
    void LoadEntries(const std::string& sectionText);
    void SaveQueue();
    void SaveEntries();
    std::vector<std::string> EntriesToWrite();
    std::filesystem::path QueueFile() const;

    Ini* ini_;
    std::string name_;
    SectionType type_;
    std::string key_;
    bool deleted_ = false;
    bool original_ = false;
    std::vector<std::unique_ptr<Setting>> settings_;
    pugi::xml_document definition_;
};

// A section or queue definition that could not be read: left out of the
// model, and left on disk as it is.
struct LoadFailure {
    std::filesystem::path file;
    std::size_t line = 0;  // from 1; 0 when the reason has no line
    std::string section;   // "MAIL:x", "QUEUE:x", ...
    std::string reason;
    // "<file>, line <n>: <section>: <reason>"
    std::string Text() const;
};

class Ini {
public:
    explicit Ini(InstallFolder home);
    Ini(const Ini&) = delete;
    Ini& operator=(const Ini&) = delete;

    const InstallFolder& Home() const { return home_; }
    // The settings file; set by Load.
    const std::filesystem::path& Path() const { return path_; }
    const std::string& ValidationError() const { return validationError_; }

    Section& Add(std::string name, SectionType type);
    void Delete(std::string_view name);
    Section* Item(std::string_view key);
    Section& Item(std::size_t position) const;  // from 1
    auto begin() const { return sections_.begin(); }
    auto end() const { return sections_.end(); }
    // Sections other than the administration one, deleted ones included.
    std::size_t Count() const;
    std::size_t NumOfSections(SectionType type) const;
    Section* GetSection(std::string_view name) const;
    bool HasChanges() const;

    // A settings file that cannot be read at all throws, naming it and why;
    // a section or queue definition that cannot be read is left out and
    // listed in LoadFailures, and the rest is loaded.
    void Load(const std::string& fileName);
    const std::vector<LoadFailure>& LoadFailures() const { return loadFailures_; }
    // True when a section of that name (queues: "QUEUE:" and the name) was
    // left out as unreadable, so nothing may be saved over it.
    bool WasUnreadable(std::string_view title) const;
    // The files (settings file, queue definitions) whose content is no longer
    // what was loaded or last saved: someone else changed them meanwhile.
    std::vector<std::filesystem::path> ChangedElsewhere() const;
    void Save();
    bool Validate();
    void AppendError(std::string_view message);

    // The scrambler key of the installation, read once.
    const std::string& ScramblerKey();

private:
    void LoadSettingsSections(const ProfileFile& file);
    void LoadQueueSections();
    void LoadQueueSection(const std::string& name);
    void RemoveSection(const Section& section);
    // Takes the content of `file` now as what this model last read or wrote.
    void RememberContent(const std::filesystem::path& file);
    void RememberSavedContents();

    InstallFolder home_;
    std::filesystem::path path_;
    std::vector<std::unique_ptr<Section>> sections_;
    std::string validationError_;
    std::optional<std::string> key_;
    std::vector<LoadFailure> loadFailures_;
    // Each file and its content (none when it was not there).
    std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> contents_;
};

}  // namespace pellora::config
