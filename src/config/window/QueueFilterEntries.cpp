// The queue page's filter entries: the list, its dialog, and the entries
// written as the queue's queuebydefaultfilter.
#include "config/window/QueuesPage.h"

#include "config/window/FilterDialog.h"
#include "config/window/PageControls.h"
#include "config/window/Prompter.h"
#include "config/window/TagControls.h"

#include <QEvent>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>

#include <string>

namespace pellora::config {

bool QueuesPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == filters_->viewport() && event->type() == QEvent::MouseButtonDblClick && filters_->isEnabled()) {
        const auto* click = static_cast<QMouseEvent*>(event);
        QListWidgetItem* item = filters_->itemAt(click->position().toPoint());
        if (item == nullptr) {
            AddFilter();
        } else {
            filters_->setCurrentItem(item);
            EditFilter();
        }
        return true;
    }
    return SettingsPage::eventFilter(watched, event);
}

void QueuesPage::AddFilter() { OpenFilter(-1); }

void QueuesPage::EditFilter() {
    const QList<QListWidgetItem*> selected = filters_->selectedItems();
    if (selected.isEmpty()) return;
    OpenFilter(filters_->row(selected.front()));
}

void QueuesPage::OpenFilter(int row) {
    if (Shown() == nullptr) return;
    filterRow_ = row;
    QString field;
    QString value;
    if (row >= 0) {
        // The pattern may hold "=" itself: only the first one ends the field.
        const QString entry = filters_->item(row)->text();
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        field = equals < 0 ? entry : entry.left(equals);
        value = equals < 0 ? QString() : entry.mid(equals + 1);
    }
    filterDialog_->SetField(field);
    filterDialog_->SetValue(value);
    filterDialog_->open();
}

void QueuesPage::FilterDialogClosed() {
    if (filterDialog_->Action() != QLatin1String("Save")) return;
    const QString field = filterDialog_->Field();
    const QString value = filterDialog_->Value();
    // Either would read back as another entry, or another field.
    if (field.contains(QLatin1Char('=')) || field.contains(kQueueFilterSeparator) || value.contains(kQueueFilterSeparator)) {
        window_.Prompts().Show(MessageIcon::Warning, QStringLiteral("Filter"),
                               QStringLiteral("A filter's field cannot hold \"=\", and neither the field nor the "
                                              "regular expression can hold \"###\": they separate the entries."));
        return;
    }
    const QString entry = field + QLatin1Char('=') + value;
    // Saved, it would fail every request of the queue's servers.
    if (const std::string refused = FilterPatternError(entry.toStdString()); !refused.empty()) {
        window_.Prompts().Show(MessageIcon::Warning, QStringLiteral("Filter"), QString::fromStdString(refused));
        return;
    }
    if (filterRow_ >= 0 && filterRow_ < filters_->count())
        filters_->item(filterRow_)->setText(entry);
    else
        filters_->addItem(entry);
    WriteFilter();
}

void QueuesPage::DeleteFilter() {
    const QList<QListWidgetItem*> selected = filters_->selectedItems();
    if (selected.isEmpty()) return;
    if (window_.Prompts().AskYesNo(MessageIcon::Warning, QStringLiteral("Confirm deletion"),
                                   QStringLiteral("Are you sure you want to delete this filter?")) != Answer::Yes)
        return;
    delete filters_->takeItem(filters_->row(selected.front()));
    filters_->clearSelection();
    RefreshFilterLinks();
    WriteFilter();
}

void QueuesPage::WriteFilter() {
    QStringList entries;
    for (int row = 0; row < filters_->count(); ++row) entries << filters_->item(row)->text();
    Persist("queuebydefaultfilter", entries.join(kQueueFilterSeparator));
}

void QueuesPage::RefreshFilterLinks() {
    const bool chosen = Shown() != nullptr && queueFilter_->isChecked();
    const bool selected = chosen && !filters_->selectedItems().isEmpty();
    SetControlEnabled(*editFilter_, selected);
    SetControlEnabled(*deleteFilter_, selected);
}

}  // namespace pellora::config
