/*
 * Keeps a combo box of section names in step with the model and shows one section at a time. A
 * selection runs through OnSelected, which has the derived page validate the section on show,
 * looks up the new one by name and hands it to ShowSection, whose LoadControls call fills the
 * controls. The controls' handlers write back through PersistShown, so shown_ has to be set before
 * loading starts. The list is rebuilt with signals blocked, and SetSelector has to run before any
 * method that touches the list.
 */
#include "config/window/SettingsPage.h"

#include "config/window/PageControls.h"

#include "config/window/TagControls.h"

#include <QComboBox>
#include <QSignalBlocker>

#include <string>
#include <utility>
#include <vector>

namespace pellora::config {

SettingsPage::SettingsPage(PageHost& window, QString pageSection, SectionType type, std::string prefix)
    : window_(window), pageSection_(std::move(pageSection)), type_(type), prefix_(std::move(prefix)) {}

void SettingsPage::SetSelector(QComboBox& selector) {
    selector_ = &selector;
    connect(selector_, &QComboBox::currentIndexChanged, this, &SettingsPage::OnSelected);
}

void SettingsPage::Fill() {
    Clear();
    Ini* model = window_.Model();
    if (model == nullptr) return;
    {
        // An empty combo box selects the first item it gets; unblocked, that would load a section
        // while the list is half built.
        const QSignalBlocker quiet(selector_);
        for (const auto& section : *model) {
            if (section->Type() != type_ || section->IsDeleted()) continue;
            // Relies on the names of this type starting with the prefix: substr throws when a name
            // is shorter.
            selector_->addItem(Text(section->SectionName().substr(prefix_.size())));
        }
        selector_->setCurrentIndex(-1);
    }
    if (selector_->count() == 0) {
        StartBrandNew(window_.HostWidget(), pageSection_);
        return;
    }
    ToggleSection(window_.HostWidget(), pageSection_, true);
    SelectPosition(0);
}

void SettingsPage::Clear() {
    const QSignalBlocker quiet(selector_);
    selector_->clear();
    shown_ = nullptr;
    shownPosition_ = -1;
}

QStringList SettingsPage::ListedNames() const {
    QStringList names;
    for (int index = 0; index < selector_->count(); ++index) names << selector_->itemText(index);
    return names;
}

void SettingsPage::SelectPosition(int position) {
    // setCurrentIndex emits nothing when the index stays the same, so that case calls the handler
    // itself.
    if (selector_->currentIndex() == position)
        OnSelected(position);
    else
        selector_->setCurrentIndex(position);
}

void SettingsPage::OnSelected(int position) {
    if (position < 0) return;
    // The combo box has already moved by now, so a failed check puts it back, silently to avoid a
    // second round through here. Reselecting the shown position reloads it without a check.
    if (shown_ != nullptr && position != shownPosition_ && !ValidateShown()) {
        const QSignalBlocker quiet(selector_);
        selector_->setCurrentIndex(shownPosition_);
        return;
    }
    ShowSection(FindLive(selector_->itemText(position)), position);
}

void SettingsPage::ShowSection(Section* section, int position) {
    shown_ = section;
    shownPosition_ = position;
    if (section == nullptr) return;
    // Looking at a section as it is on disk must not make Save rewrite it.
    const bool asLoaded = section->IsOriginal() && !section->HasChanges();
    // Taken before LoadControls, whose handlers may add missing values; KeepAsLoaded is told which
    // names were there first.
    std::vector<std::string> loadedNames;
    for (const auto& setting : *section) loadedNames.push_back(setting->Name);
    loading_ = true;
    LoadControls(*section);
    loading_ = false;
    if (asLoaded) section->KeepAsLoaded(loadedNames);
}

Section& SettingsPage::AddAtTop(const QString& name) {
    Section& added = window_.Model()->Add(prefix_ + name.toStdString(), type_);
    {
        const QSignalBlocker quiet(selector_);
        selector_->insertItem(0, name);
    }
    ToggleSection(window_.HostWidget(), pageSection_, true);
    ToggleSection(window_.HostWidget(), QStringLiteral("Main"), true);
    // The new section is shown without checking the old one again: the
    // caller checked it before asking for the name.
    shown_ = nullptr;
    {
        const QSignalBlocker quiet(selector_);
        selector_->setCurrentIndex(0);
    }
    ShowSection(&added, 0);
    return added;
}

void SettingsPage::DeleteShown() {
    if (shown_ == nullptr) return;
    window_.Model()->Delete(shown_->SectionName());
    // Cleared first, so that selecting the next entry does not validate the deleted section and
    // get held back by its errors.
    shown_ = nullptr;
    {
        const QSignalBlocker quiet(selector_);
        selector_->removeItem(shownPosition_);
        selector_->setCurrentIndex(-1);
    }
    shownPosition_ = -1;
    if (selector_->count() == 0) {
        StartBrandNew(window_.HostWidget(), pageSection_);
        return;
    }
    SelectPosition(0);
}

void SettingsPage::PersistShown(const std::string& name, const std::string& value) {
    if (shown_ != nullptr) shown_->SetValue(name, value);
}

QString SettingsPage::ShownName() const {
    return shown_ == nullptr ? QString() : Text(shown_->SectionName().substr(prefix_.size()));
}

Section* SettingsPage::FindLive(const QString& name) const {
    Ini* model = window_.Model();
    if (model == nullptr) return nullptr;
    const std::string wanted = prefix_ + name.toStdString();
    for (const auto& section : *model)
        if (section->Type() == type_ && !section->IsDeleted() && section->SectionName() == wanted)
            return section.get();
    return nullptr;
}

}  // namespace pellora::config
