// The SQL page's lists of names: the stylesheets of the installation and
// the mail servers of the model, refilled keeping the selection.
#include "config/window/SqlServersPage.h"

#include "config/window/PageControls.h"
#include "config/window/PageHost.h"
#include "config/window/Prompter.h"

#include <QComboBox>

#include <filesystem>
#include <system_error>

namespace pellora::config {

namespace {

constexpr const char* kStylesheetFolder = "HTMLStylesheets";

}  // namespace

// Rebuilds the list silently and stores the outcome once; unblocked, clear() would run the change
// handler and store an empty name on the way.
void SqlServersPage::Refill(QComboBox& list, const QStringList& names, const char* setting) {
    const int before = list.currentIndex();
    const QString selected = list.currentText();
    {
        const QSignalBlocker quiet(&list);
        list.clear();
        list.addItems(names);
        // An entry past the first is found again by its text: with c selected in a, b, c and the
        // new names c, d, the position goes from 2 to 0. Otherwise the first entry is taken, or -1
        // when the list is empty.
        int position = before > 0 ? list.findText(selected) : -1;
        if (position < 0 && list.count() > 0) position = 0;
        list.setCurrentIndex(position);
    }
    PersistSelection(list, setting);
}

QStringList SqlServersPage::MailServerNames() const {
    QStringList names;
    Ini* model = window_.Model();
    if (model == nullptr) return names;
    for (const auto& section : *model)
        if (section->Type() == SectionType::Mail && !section->IsDeleted())
            names << NameWithout(section->SectionName(), kMailPrefix);
    return names;
}

QStringList SqlServersPage::StylesheetNames() const {
    QStringList names;
    Ini* model = window_.Model();
    if (model == nullptr) return names;
    const auto folder = model->Home().Find(kStylesheetFolder);
    if (!folder) return names;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(*folder, ec)) {
        const QString name = Text(entry.path().filename().string());
        // Report.CSS is listed, report.css.bak is not, and a folder named like a stylesheet is
        // skipped.
        if (entry.is_regular_file(ec) && name.endsWith(QStringLiteral(".css"), Qt::CaseInsensitive)) names << name;
    }
    // The folder lists in no particular order; people look for a name.
    names.sort(Qt::CaseInsensitive);
    return names;
}

// Reads the model once so both lists offer the same names; Refill then stores the resulting
// choices in the shown section.
void SqlServersPage::RefreshMailServerLists() {
    const QStringList names = MailServerNames();
    Refill(*primary_, names, "PrimaryMailServer");
    Refill(*backup_, names, "SecondaryMailServer");
}

void SqlServersPage::RefreshStylesheets() { Refill(*stylesheet_, StylesheetNames(), "Stylesheet"); }

// Skips deleted sections, so the name of a deleted server counts as free when AddServer compares.
QStringList SqlServersPage::ConfiguredServers() const {
    QStringList names;
    Ini* model = window_.Model();
    if (model == nullptr) return names;
    for (const auto& section : *model)
        if (section->Type() == SectionType::Sql && !section->IsDeleted())
            names << NameWithout(section->SectionName(), kSqlPrefix);
    return names;
}

}  // namespace pellora::config
