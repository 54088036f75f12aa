// The "Queues" page: each queue's schedule, title and queue-by-default rule
// with the SQL Servers it applies to, and the scheduler account.
#pragma once

#include "config/window/SettingsPage.h"

class QComboBox;

namespace pellora::config {

class QueuesPage final : public SettingsPage {
    Q_OBJECT

public:
    explicit QueuesPage(MainWindow& window);

    // The list of SQL Servers a queue applies to, after SQL Servers were
    // added or deleted.
    void RefreshQueuedServers();
    // The scheduler account boxes show the administration section.
    void ShowAdmin(Section& admin);

protected:
    void LoadControls(Section& section) override;
    bool ValidateShown() override;

private:
    QComboBox* queues_;
};

}  // namespace pellora::config
