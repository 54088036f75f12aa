// The server's reader of the settings file: one section at a time, validated
// as it is loaded, passwords unscrambled on the way in.
#pragma once

#include "common/InstallFolder.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

inline constexpr const char* kSettingsFileName = "Pellora.ini";
inline constexpr const char* kAdminSection = "ADMIN:Pellora";

struct ConfigSetting {
    std::string Key;
    std::string Value;  // unscrambled
};

// Keys whose values the file keeps scrambled.
bool IsPasswordKey(std::string_view key);

// Writes one setting of `section` back into the settings file (scrambled when
// IsPasswordKey), every other line and comment kept, through a temporary file
// renamed over it. Throws PelloraError 50013 when the file cannot be written
// or the section is gone.
void StoreSetting(const InstallFolder& home, const std::string& section, std::string_view key,
                  const std::string& value);

class INIFile {
public:
    explicit INIFile(InstallFolder home);

    void LoadSQLIni(const std::string& sqlServer);
    void LoadMailIni(const std::string& mailServer);
    void LoadAdminIni();

    // The value of the first entry with exactly this key; empty when there is none.
    std::string GetSetting(std::string_view key) const;

    const std::string& SectionText() const { return sectionText_; }
    const std::vector<ConfigSetting>& Settings() const { return settings_; }

private:
    void LoadIni(const std::string& section);
    void ValidateSqlSection(const std::string& section) const;
    void ValidateMailSection(const std::string& section) const;
    const std::string& Key();

    InstallFolder home_;
    std::string sectionText_;
    std::vector<ConfigSetting> settings_;
    std::optional<std::string> key_;
};

}  // namespace pellora
