/*
 * Lists the model's "SQL:" sections in a combo box handed to SettingsPage, which calls
 * ValidateShown before it moves to another section and stays on the shown one when that returns
 * false.
 */
#include "config/window/SqlServersPage.h"

#include "config/window/MainWindow.h"
#include "config/window/PageControls.h"
#include "config/window/Prompter.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>

namespace pellora::config {

namespace {

const QString kTag = QStringLiteral("@Sql");

}  // namespace

SqlServersPage::SqlServersPage(MainWindow& window)
    : SettingsPage(window, QStringLiteral("Sql"), SectionType::Sql, "SQL:") {
    setObjectName(QStringLiteral("frmSql"));
    servers_ = MakeComboBox(*this, QStringLiteral("cmbSQLServer"), kTag);
    auto* grid = new QGridLayout(this);
    grid->addWidget(MakeHeading(*this, QStringLiteral("SQL Server Instance"), PageSection()), 0, 0, 1, 2);
    grid->addWidget(servers_, 1, 1);
    grid->setRowStretch(2, 1);
    // Fill and Clear work on the selector, so neither may run before this call.
    SetSelector(*servers_);
}

void SqlServersPage::RefreshMailServerLists() {}

void SqlServersPage::LoadControls(Section&) {}

bool SqlServersPage::ValidateShown() {
    Section* section = Shown();
    // With no section shown there is nothing to check, so moving on is allowed.
    if (section == nullptr || section->ValidateSqlSettings()) return true;
    ShowNeedsCorrection(window_.Prompts(), QStringLiteral("sever ") + ShownName(),
                        QString::fromStdString(section->ValidationError));
    return false;
}

}  // namespace pellora::config
