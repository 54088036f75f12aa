/*
 * Runs the `pellora config` subcommands against one installation. AddConfigCommand binds the
 * parser to a ConfigCommandOptions; after the parse, RunConfigCommand resolves the installation
 * folder and hands over to Run, which picks the subcommand. Except for check, a subcommand loads
 * the settings into an Ini model first, then looks up its section and prints, changes or tests it.
 * Changes stay in memory until validation has passed, and SaveSection then writes them. Failures
 * travel as CommandFailure up to RunConfigCommand, which prints them and returns the exit code.
 */
#include "config/cli/ConfigCommand.h"

#include "common/Error.h"
#include "common/InstallFolder.h"
#include "common/TerminalText.h"
#include "common/TextCase.h"
#include "common/TextTools.h"
#include "config/cli/ConfigCheck.h"
#include "config/cli/ConfigTests.h"
#include "config/model/Model.h"
#include "server/settings/INIFile.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>

namespace fs = std::filesystem;

namespace pellora {
namespace {

using config::Ini;
using config::Section;
using config::SectionType;
using nlohmann::json;

// A failure of the command: its exit code and what the user is told.
struct CommandFailure {
    // One of the kConfig codes; RunConfigCommand returns it unchanged as the exit code.
    int Code;
    // May hold several lines, as RefuseWhenWorse builds it, so it is printed with its line breaks
    // kept.
    std::string Message;
};

// One compact line. Bytes that are not UTF-8 are replaced, because the default error handler would
// throw in the middle of the output.
std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A queue's stored name has no prefix, so it is put back here: queue "Nightly" is shown as
// "QUEUE:Nightly", while "SQL:Main" already carries its own.
std::string TitleOf(const Section& section) {
    return section.Type() == SectionType::Queue ? "QUEUE:" + section.SectionName() : section.SectionName();
}

std::unique_ptr<Ini> LoadModel(const InstallFolder& home, bool mayCreate) {
    const fs::path settings = home.Locate(kSettingsFileName);
    std::error_code ec;
    // The model's Load creates a missing settings file. Commands that do not set anything stop
    // here instead, so that a mistyped folder does not gain an empty file.
    if (!mayCreate && !fs::exists(settings, ec))
        throw CommandFailure{kConfigFailed, "There is no settings file " + settings.string() + "."};
    auto model = std::make_unique<Ini>(home);
    try {
        model->Load(kSettingsFileName);
    } catch (const PelloraError& e) {
        // The error number, description and details are joined into one message, which also names
        // the file that was tried.
        std::string text = "Error " + std::to_string(e.Number()) + ": " + e.Description();
        if (!e.Details().empty()) text += " " + e.Details();
        throw CommandFailure{kConfigFailed, text + " (" + settings.string() + ")"};
    }
    return model;
}

bool IsQueueName(const std::string& name) { return StartsWithIgnoreCase(name, "QUEUE:"); }

// Finds a live section by the name a user types, ignoring case. "queue:nightly" is cut after its
// six-character prefix and compared with queue sections only; other names are compared whole with
// the settings sections. Returns null when nothing matches; the model keeps ownership.
Section* FindSection(const Ini& model, const std::string& name) {
    const bool queue = IsQueueName(name);
    const std::string wanted = queue ? name.substr(6) : name;
    for (const auto& section : model) {
        // The two kinds are kept apart, so a queue is not found by its bare name.
        if (section->IsDeleted() || (section->Type() == SectionType::Queue) != queue) continue;
        if (EqualsIgnoreCase(section->SectionName(), wanted)) return section.get();
    }
    return nullptr;
}

Section& RequireSection(const Ini& model, const std::string& name) {
    Section* section = FindSection(model, name);
    if (section == nullptr) throw CommandFailure{kConfigNotFound, "There is no section " + name + "."};
    return *section;
}

// A section that `set` may make: one the server or the queue reads.
Section& FindOrAddSection(Ini& model, const std::string& name) {
    // An existing section wins, whatever its kind. Only a name that is not found has to pass the
    // checks below.
    if (Section* section = FindSection(model, name)) return *section;
    const auto colon = name.find(':');
    const std::string prefix = UpperText(name.substr(0, colon));
    const std::string rest = colon == std::string::npos ? std::string() : name.substr(colon + 1);
    // Exactly one colon with text after it is accepted: "sql:Main" gives prefix SQL and rest
    // "Main", while "SQL:", "Main" and "SQL:a:b" are refused. The loader also wants exactly two
    // parts. ADMIN is not offered because the model's Load supplies that section when the file has
    // none.
    if (rest.empty() || rest.find(':') != std::string::npos || (prefix != "SQL" && prefix != "MAIL" && prefix != "QUEUE"))
        throw CommandFailure{kConfigRefused, "A section is named ADMIN:Pellora, SQL:name, MAIL:name or QUEUE:name, not " +
                                                 name + "."};
    try {
        if (prefix == "QUEUE") {
            // Queues are stored under the bare name, which also becomes the file name; the model
            // refuses one that cannot be a plain file name.
            Section& queue = model.Add(rest, SectionType::Queue);
            queue.Load();  // a new queue starts from the template
            return queue;
        }
        return model.Add(name, prefix == "SQL" ? SectionType::Sql : SectionType::Mail);
    } catch (const PelloraError& e) {
        throw CommandFailure{kConfigRefused, e.Description() + "."};
    }
}

// Echo stays off while a person types a secret at a terminal.
class HiddenInput {
public:
    // Does nothing when standard input is not a terminal or its modes cannot be read, so piped
    // secrets pass through untouched. The old modes are kept in saved_ for the destructor.
    HiddenInput() {
        if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Only a successful change makes the object active; otherwise there is no prompt and
        // nothing to restore.
        active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~HiddenInput() {
        if (!active_) return;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        // The Enter that ended the secret was not echoed, so the cursor is moved to a new line
        // here.
        std::cerr << "\n";
    }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;
    bool Active() const { return active_; }

private:
    termios saved_{};
    bool active_ = false;
};

// Takes one line for each secret, in the order the keys were given. An empty line is a valid,
// empty value; end of input is refused.
std::string ReadSecret(std::istream& in, const std::string& key) {
    std::string value;
    {
        // The inner block ends the object's life right after the read, so echo is back on before
        // anything else runs, also when the missing value throws. The prompt goes to standard
        // error to keep standard output for results.
        HiddenInput hidden;
        if (hidden.Active()) std::cerr << key << ": " << std::flush;
        if (!std::getline(in, value))
            throw CommandFailure{kConfigRefused, "No value for " + key + " on standard input."};
    }
    // Input piped with CRLF line ends leaves a carriage return that getline does not remove.
    if (!value.empty() && value.back() == '\r') value.pop_back();
    return value;
}

// A secret is reported only as set or not set; its value never enters the JSON.
json SettingJson(const config::Setting& setting) {
    if (IsPasswordKey(setting.Name))
        return json{{"key", setting.Name}, {"secret", true}, {"set", !setting.Value.empty()}};
    return json{{"key", setting.Name}, {"value", setting.Value}};
}

std::string SettingText(const config::Setting& setting) {
    if (IsPasswordKey(setting.Name))
        return ForTerminal(setting.Name) + " (secret): " + (setting.Value.empty() ? "not set" : "set");
    return ForTerminal(setting.Name) + "=" + ForTerminal(setting.Value);
}

// An empty `only` means every live section; a named one must exist. JSON gathers all sections into
// one document printed at the end, while text is printed section by section with a blank line
// between them.
int Show(const Ini& model, const std::string& only, bool asJson) {
    std::vector<const Section*> sections;
    if (!only.empty())
        sections.push_back(&RequireSection(model, only));
    else
        for (const auto& section : model)
            if (!section->IsDeleted()) sections.push_back(section.get());
    json all = json::array();
    bool first = true;
    for (const Section* section : sections) {
        if (asJson) {
            json settings = json::array();
            for (const auto& setting : *section) settings.push_back(SettingJson(*setting));
            all.push_back(json{{"section", TitleOf(*section)}, {"settings", settings}});
            continue;
        }
        std::cout << (first ? "" : "\n") << "[" << ForTerminal(TitleOf(*section)) << "]\n";
        first = false;
        for (const auto& setting : *section) std::cout << SettingText(*setting) << "\n";
    }
    if (asJson) std::cout << Dump(json{{"sections", all}}) << "\n";
    return kConfigDone;
}

int Get(const Ini& model, const std::string& sectionName, const std::string& key, bool asJson) {
    // Section names ignore case here, but the key must match exactly.
    const config::Setting* setting = RequireSection(model, sectionName).GetSetting(key);
    if (setting == nullptr) throw CommandFailure{kConfigNotFound, sectionName + " has no " + key + "."};
    if (asJson) {
        json answer = SettingJson(*setting);
        // The title comes from the model, so the answer has the stored spelling and not the typed
        // one.
        answer["section"] = TitleOf(setting->OwnerSection());
        std::cout << Dump(answer) << "\n";
    } else if (IsPasswordKey(key)) {
        std::cout << (setting->Value.empty() ? "not set" : "set") << "\n";
    } else {
        std::cout << ForTerminal(setting->Value) << "\n";
    }
    return kConfigDone;
}

std::string ValidationText(Section& section) {
    section.Validate();
    return section.ValidationError;
}

// A key deleted leaves nothing changed for the model to see, so a settings
// section is written whole (its comments kept); the rest goes through the
// model's Save, which also removes deleted sections.
void SaveSection(Ini& model, Section& section) {
    try {
        // A queue, a new section or one marked deleted goes through the model; only a loaded, live
        // settings section is written directly.
        if (section.Type() == SectionType::Queue || !section.IsOriginal() || section.IsDeleted())
            model.Save();
        else
            section.Save();
    } catch (const PelloraError& e) {
        std::string text = e.Description();
        if (!e.Details().empty()) text += ": " + e.Details();
        throw CommandFailure{kConfigFailed, text};
    }
}

// Compares the validation text from before and after the change. No text, or the same text as
// before, passes, so a section with an old fault can still have other settings edited. Any other
// text refuses the change while it exists in memory only.
void RefuseWhenWorse(Section& section, const std::string& before) {
    const std::string after = ValidationText(section);
    if (after.empty() || after == before) return;
    std::string lines;
    // The validators' messages end in CRLF, so the split leaves an empty last piece, which is
    // skipped.
    for (const std::string& line : SplitText(after, "\r\n"))
        if (!line.empty()) lines += "\n  " + line;
    throw CommandFailure{kConfigRefused, TitleOf(section) + " would not be valid; nothing was written:" + lines};
}

// Applies the assignments in order, so the last of a repeated key wins. A refusal at any of them
// leaves the disk as it was, because saving comes after the whole list and the validation.
int Set(Ini& model, const ConfigCommandOptions& options, std::istream& secrets) {
    Section& section = FindOrAddSection(model, options.Section);
    // A section that was not loaded has no earlier faults to excuse: every validation message then
    // counts as new.
    const std::string before = section.IsOriginal() ? ValidationText(section) : std::string();
    for (const std::string& assignment : options.Assignments) {
        // Split at the first equals sign: "A=b=c" sets A to "b=c". Without one, the whole text is
        // the key, which only a secret may use.
        const auto equals = assignment.find('=');
        const std::string key = assignment.substr(0, equals);
        if (key.empty()) throw CommandFailure{kConfigRefused, "\"" + assignment + "\" names no key."};
        if (IsPasswordKey(key) && equals != std::string::npos)
            throw CommandFailure{kConfigRefused, key + " is a secret and is never given on the command line: name " +
                                                     key + " alone and give its value on standard input."};
        if (!IsPasswordKey(key) && equals == std::string::npos)
            throw CommandFailure{kConfigRefused, "\"" + assignment + "\" is not KEY=VALUE."};
        section.SetValue(key, equals == std::string::npos ? ReadSecret(secrets, key) : assignment.substr(equals + 1));
    }
    RefuseWhenWorse(section, before);
    SaveSection(model, section);
    return kConfigDone;
}

int Delete(Ini& model, const std::string& sectionName, const std::string& key) {
    Section& section = RequireSection(model, sectionName);
    if (key.empty()) {
        // A section that was loaded is only marked here. SaveSection sees the mark and takes the
        // model's Save, which removes it from disk.
        model.Delete(section.SectionName());
        SaveSection(model, section);
        return kConfigDone;
    }
    if (section.GetSetting(key) == nullptr) throw CommandFailure{kConfigNotFound, sectionName + " has no " + key + "."};
    // Saving a queue updates or adds attributes and does not remove any, so a deleted one would
    // still be in the file.
    if (section.Type() == SectionType::Queue)
        throw CommandFailure{kConfigRefused, "A queue definition's attributes can be set but not deleted."};
    section.Delete(key);
    SaveSection(model, section);
    return kConfigDone;
}

// Prints the findings and sets the exit code. Only errors count: five findings with two errors
// give three warnings and kConfigFaults, while warnings alone give kConfigDone.
int Check(const InstallFolder& home, bool asJson) {
    const std::vector<config::Finding> findings = config::CheckInstallation(home);
    std::size_t errors = 0;
    json list = json::array();
    for (const config::Finding& finding : findings) {
        const bool error = finding.Level == config::Finding::Severity::Error;
        errors += error ? 1 : 0;
        if (asJson)
            list.push_back({{"severity", error ? "error" : "warning"}, {"where", finding.Where}, {"problem", finding.Problem}});
        else
            std::cout << (error ? "error: " : "warning: ") << ForTerminal(finding.Where) << ": "
                      << ForTerminal(finding.Problem) << "\n";
    }
    if (asJson)
        std::cout << Dump(json{{"findings", list}, {"errors", errors}, {"warnings", findings.size() - errors}}) << "\n";
    else if (findings.empty())
        std::cout << "No faults found.\n";
    return errors > 0 ? kConfigFaults : kConfigDone;
}

// Lets the test commands take a bare name: with "SQL:", "Main" becomes "SQL:Main" and "sql:Main"
// stays as typed.
std::string WithPrefix(const std::string& name, const char* prefix) {
    return StartsWithIgnoreCase(name, prefix) ? name : prefix + name;
}

// An empty optional means the mail went out; a reason is thrown so that it is reported like every
// other failure.
int Tested(const std::optional<std::string>& failure, bool asJson) {
    if (failure) throw CommandFailure{kConfigFailed, "Test failed: " + *failure};
    if (asJson)
        std::cout << Dump(json{{"sent", true}}) << "\n";
    else
        std::cout << "Test mail sent.\n";
    return kConfigDone;
}

int Run(const ConfigCommandOptions& options, const InstallFolder& home, std::istream& secrets) {
    // Check comes before LoadModel, so settings that cannot be loaded do not end the command
    // before the findings are made.
    if (options.Check->parsed()) return Check(home, options.Json);
    const bool writes = options.Set->parsed();
    const std::unique_ptr<Ini> model = LoadModel(home, writes);
    if (options.Show->parsed()) return Show(*model, options.Section, options.Json);
    if (options.Get->parsed()) return Get(*model, options.Section, options.Key, options.Json);
    if (options.Set->parsed()) return Set(*model, options, secrets);
    if (options.Delete->parsed()) return Delete(*model, options.Section, options.Key);
    if (options.TestMail->parsed()) {
        const Section& section = RequireSection(*model, WithPrefix(options.Section, "MAIL:"));
        // Drops the five characters of "MAIL:" from the stored name, so the mail server is named
        // as the settings file spells it.
        return Tested(config::SendTestMail(home, section.SectionName().substr(5), options.To), options.Json);
    }
    // Reached only for test-sql, since the parser demands exactly one subcommand and the others
    // have returned.
    const Section& section = RequireSection(*model, WithPrefix(options.Section, "SQL:"));
    return Tested(config::SendTestThroughProcedure(home, section, options.To), options.Json);
}

}  // namespace

// The parser keeps references into `options`, so that object must outlive the parse. The
// subcommand pointers set here must be in place before RunConfigCommand, which asks them what was
// parsed. Subcommands share fields such as Section, as only one of them runs.
CLI::App* AddConfigCommand(CLI::App& app, ConfigCommandOptions& options) {
    CLI::App* config = app.add_subcommand("config", "Show, change and check the installation's settings");
    config->require_subcommand(1);
    config->add_flag("--json", options.Json, "Print JSON");
    const char* sectionHelp = "ADMIN:Pellora, SQL:name, MAIL:name or QUEUE:name";
    options.Show = config->add_subcommand("show", "Print the settings (secrets as set or not set)");
    options.Show->add_option("section", options.Section, sectionHelp);
    options.Get = config->add_subcommand("get", "Print one setting's value (a secret: set or not set)");
    options.Get->add_option("section", options.Section, sectionHelp)->required();
    options.Get->add_option("key", options.Key, "The setting")->required();
    options.Set = config->add_subcommand(
        "set", "Set settings: KEY=VALUE, or a secret's KEY alone with its value on standard input, one line each");
    options.Set->add_option("section", options.Section, sectionHelp)->required();
    options.Set->add_option("settings", options.Assignments, "KEY=VALUE or SECRETKEY")->required();
    options.Delete = config->add_subcommand("delete", "Remove a setting, or the whole section");
    options.Delete->add_option("section", options.Section, sectionHelp)->required();
    options.Delete->add_option("key", options.Key, "The setting (none: the section)");
    options.Check = config->add_subcommand("check", "Find what would make the server refuse a request");
    options.TestMail = config->add_subcommand("test-mail", "Send a test mail through a mail server");
    options.TestMail->add_option("server", options.Section, "The mail server (MAIL:name or name)")->required();
    options.TestMail->add_option("--to", options.To, "The address to send it to")->required();
    options.TestSql = config->add_subcommand("test-sql", "Send a test mail through sp_sendPLR of a SQL Server section");
    options.TestSql->add_option("section", options.Section, "The SQL Server section (SQL:name or name)")->required();
    options.TestSql->add_option("--to", options.To, "The address to send it to")->required();
    // --json may follow the subcommand too.
    for (CLI::App* sub : {options.Show, options.Get, options.Set, options.Delete, options.Check, options.TestMail,
                          options.TestSql})
        sub->fallthrough();
    return config;
}

int RunConfigCommand(const ConfigCommandOptions& options, const std::optional<std::string>& home,
                     std::istream& secrets) {
    try {
        // The folder is resolved inside the try, so a failure to find it is reported in the chosen
        // format too.
        return Run(options, InstallFolder::Resolve(home), secrets);
    } catch (const CommandFailure& failure) {
        // With --json an error is a JSON object on standard output, where a script reads its
        // results; otherwise it is text on standard error. CommandFailure does not derive from
        // std::exception, hence the separate handler.
        if (options.Json)
            std::cout << Dump(json{{"error", failure.Message}, {"exit_code", failure.Code}}) << "\n";
        else
            std::cerr << "Error: " << ForTerminal(failure.Message, LineBreaks::Kept) << "\n";
        return failure.Code;
    } catch (const std::exception& e) {
        if (options.Json)
            std::cout << Dump(json{{"error", e.what()}, {"exit_code", kConfigFailed}}) << "\n";
        else
            std::cerr << "Error: " << ForTerminal(e.what(), LineBreaks::Kept) << "\n";
        return kConfigFailed;
    }
}

}  // namespace pellora
