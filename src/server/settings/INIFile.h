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
