#include "config/window/QueuesPage.h"

#include "config/window/MainWindow.h"
#include "config/window/PageControls.h"
#include "config/window/Prompter.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>

namespace pellora::config {

namespace {

const QString kTag = QStringLiteral("@Queue");

}  // namespace

QueuesPage::QueuesPage(MainWindow& window) : SettingsPage(window, QStringLiteral("Queue"), SectionType::Queue, "") {
    setObjectName(QStringLiteral("frmQueues"));
    queues_ = MakeComboBox(*this, QStringLiteral("cmbQueues"), kTag);
    auto* grid = new QGridLayout(this);
    grid->addWidget(MakeLabel(*this, QStringLiteral("Queues"), kTag), 0, 0);
    grid->addWidget(queues_, 0, 1);
    grid->setRowStretch(1, 1);
    SetSelector(*queues_);
}

void QueuesPage::RefreshQueuedServers() {}

void QueuesPage::ShowAdmin(Section&) {}

void QueuesPage::LoadControls(Section&) {}

bool QueuesPage::ValidateShown() {
    Section* section = Shown();
    if (section == nullptr || section->ValidateQueueSettings()) return true;
    ShowNeedsCorrection(window_.Prompts(), QStringLiteral("queue ") + ShownName(),
                        QString::fromStdString(section->ValidationError));
    return false;
}

}  // namespace pellora::config
