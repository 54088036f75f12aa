// An installation folder with a key, a settings file and queue definitions.
#pragma once

#include "config/model/Model.h"
#include "support/TempFolder.h"

#include <memory>
#include <string>

namespace pellora::config::test {

// Tests pass this text to EncryptString to build the scrambled values they expect, so it must
// match what the model reads from the key file.
inline constexpr const char* kKey = "{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}";

// Passes validation as it stands, so a test can change one attribute and know which check fails.
// The attribute order matters too: a test expects title to be the first setting.
inline constexpr const char* kQueueDefinition =
    "<?xml version=\"1.0\"?>\n<queues>\n  <queue title=\"T\" frequency=\"daily\" every=\"1\" days=\"\" "
    "occurstype=\"once\" occursonce=\"8:00 AM\" occursevery=\"1\" span=\"hour\" starttime=\"12:00 AM\" "
    "endtime=\"11:59 PM\" startdate=\"1/1/2020\" hasenddate=\"0\" enddate=\"1/1/2050\" queuebydefault=\"none\" "
    "queuebydefaultfilter=\"\" queuebydefaultservers=\"\"/>\n</queues>\n";

class ModelFixture {
protected:
    // The key file ends in a newline that kKey lacks; the password tests work only because that
    // newline is not taken as part of the key.
    ModelFixture() { folder_.WritePrivate("Pellora.key", std::string(kKey) + "\n"); }

    void WriteSettings(const std::string& text) const { folder_.Write("Pellora.ini", text); }
    std::string SettingsText() const { return pellora::test::ReadFile(folder_.Path() / "Pellora.ini"); }
    void WriteQueue(const std::string& fileName, const std::string& text = kQueueDefinition) const {
        folder_.Write("QUEUEDefinitions/" + fileName, text);
    }
    InstallFolder Home() const { return InstallFolder(folder_.Path()); }

    // A fresh model loaded from the folder, as the program opens it.
    std::unique_ptr<Ini> Loaded() const {
        // Each call builds a separate Ini from the files on disk, so unsaved edits in an earlier
        // model are not seen here.
        auto ini = std::make_unique<Ini>(Home());
        ini->Load("Pellora.ini");
        return ini;
    }

    pellora::test::TempFolder folder_;
};

}  // namespace pellora::config::test
