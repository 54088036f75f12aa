// What the three pages share: a list of the sections of one kind, the one
// shown, and the rule that a section with errors keeps its place in the list
// until they are corrected.
#pragma once

#include "config/model/Model.h"
#include "config/window/PageHost.h"

#include <QString>
#include <QWidget>

#include <string>

class QComboBox;

namespace pellora::config {

class SettingsPage : public QWidget {
    Q_OBJECT

public:
    // `pageSection` is the tag section of the page's controls ("Mail", "Sql",
    // "Queue"); the page lists the live sections of `type`, each by its name
    // without `prefix`.
    SettingsPage(PageHost& window, QString pageSection, SectionType type, std::string prefix);

    // The section the page shows; null when it shows none.
    Section* Shown() const { return shown_; }
    const QString& PageSection() const { return pageSection_; }

    // Lists every live section of the page's kind and shows the first, or
    // starts the page brand new when there is none.
    void Fill();
    // Nothing listed, nothing shown.
    void Clear();

    // The names listed, in the list's order.
    QStringList ListedNames() const;

protected:
    // The page's list of sections; set once by the page that builds it.
    void SetSelector(QComboBox& selector);
    QComboBox& Selector() const { return *selector_; }

    // Shows the list entry at `position` (selecting it), after the shown
    // section passed its checks.
    void SelectPosition(int position);
    // Adds a section named `name` (without the prefix) at the top of the
    // list and shows it.
    Section& AddAtTop(const QString& name);
    // Marks the shown section deleted, drops it from the list and shows the
    // first remaining one, or starts the page brand new.
    void DeleteShown();
    QString ShownName() const;
    Section* FindLive(const QString& name) const;

    // Puts `section`'s values into the controls; their handlers write back
    // the defaults of missing values.
    virtual void LoadControls(Section& section) = 0;
    // Checks the shown section; false (the user told) keeps it shown.
    virtual bool ValidateShown() = 0;

    // Writes to the section shown, if any.
    void PersistShown(const std::string& name, const std::string& value);

    PageHost& window_;
    // True while LoadControls runs.
    bool loading_ = false;

private:
    void OnSelected(int position);
    void ShowSection(Section* section, int position);

    QString pageSection_;
    SectionType type_;
    std::string prefix_;
    QComboBox* selector_ = nullptr;
    Section* shown_ = nullptr;
    int shownPosition_ = -1;
};

}  // namespace pellora::config
