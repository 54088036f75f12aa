// The "Sql Servers" page: how the server connects back to each SQL Server,
// the default look of its mail, the mail servers it uses and the options
// of its requests.
#pragma once

#include "config/window/SettingsPage.h"

class QComboBox;

namespace pellora::config {

class SqlServersPage final : public SettingsPage {
    Q_OBJECT

public:
    explicit SqlServersPage(MainWindow& window);

    // The primary and backup mail server lists, after mail servers were
    // added or deleted.
    void RefreshMailServerLists();

protected:
    void LoadControls(Section& section) override;
    bool ValidateShown() override;

private:
    QComboBox* servers_;
};

}  // namespace pellora::config
