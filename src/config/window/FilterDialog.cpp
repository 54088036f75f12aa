/*
 * Lets the user enter a field name and a regular expression. The constructor builds and connects
 * the controls, the setters fill them beforehand, and the getters read them straight from the
 * widgets. One rule is kept throughout: OK is enabled only while the field has text, and every
 * change of the field passes through FollowField for that.
 */
#include "config/window/FilterDialog.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace pellora::config {

FilterDialog::FilterDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmRegEx"));
    setWindowTitle(QStringLiteral("Filter"));
    field_ = new QComboBox(this);
    field_->setObjectName(QStringLiteral("cmbField"));
    field_->setEditable(true);
    field_->addItems(Fields());
    value_ = new QLineEdit(this);
    value_->setObjectName(QStringLiteral("txtRegEx"));
    ok_ = new QPushButton(QStringLiteral("OK"), this);
    ok_->setObjectName(QStringLiteral("btnOK"));
    ok_->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("btnCancel"));

    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(QStringLiteral("Field"), this), 0, 0);
    grid->addWidget(field_, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Regular Expression"), this), 1, 0);
    grid->addWidget(value_, 1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(cancel);
    grid->addLayout(buttons, 2, 0, 1, 2);
    grid->setColumnStretch(1, 1);

    connect(field_, &QComboBox::currentTextChanged, this, &FilterDialog::FollowField);
    connect(field_, &QComboBox::editTextChanged, this, &FilterDialog::FollowField);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // The items were added before the signals were connected, so the initial selection has not
    // reached the slot yet.
    FollowField(field_->currentText());
}

// Built on the first call and shared afterwards. The order is that of the drop-down, whose first
// entry is preselected.
const QStringList& FilterDialog::Fields() {
    static const QStringList fields = {QStringLiteral("Recipients"), QStringLiteral("CopyRecipients"),
                                       QStringLiteral("BlindCopyRecipients"), QStringLiteral("Subject"),
                                       QStringLiteral("Message"), QStringLiteral("CallingSQL"),
                                       QStringLiteral("Query")};
    return fields;
}

QString FilterDialog::Field() const { return field_->currentText(); }

void FilterDialog::SetField(const QString& field) {
    // Drops the selected entry first, so that a name outside the list can stand in the edit field
    // without an unrelated entry staying current.
    field_->setCurrentIndex(-1);
    field_->setEditText(field);
    FollowField(field);
}

QString FilterDialog::Value() const { return value_->text(); }

void FilterDialog::SetValue(const QString& value) { value_->setText(value); }

// Accepting, rejecting and Escape all end here. The action is stored before the base class emits
// its signals, so a slot connected to them already finds it set.
void FilterDialog::done(int result) {
    action_ = result == QDialog::Accepted ? QStringLiteral("Save") : QStringLiteral("Cancel");
    QDialog::done(result);
}

// An entry without a field would match nothing the server knows.
void FilterDialog::FollowField(const QString& text) { ok_->setEnabled(!text.isEmpty()); }

}  // namespace pellora::config
