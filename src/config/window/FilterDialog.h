// The small dialog that edits one entry of a queue's filter: the field of
// the request it looks at and the regular expression the field must match.
#pragma once

#include <QDialog>
#include <QString>

class QComboBox;
class QLineEdit;
class QPushButton;

namespace pellora::config {

class FilterDialog final : public QDialog {
    Q_OBJECT

public:
    explicit FilterDialog(QWidget* parent = nullptr);

    // The two texts carried in and out.
    QString Field() const;
    void SetField(const QString& field);
    QString Value() const;
    void SetValue(const QString& value);
    // "Save" after OK, "Cancel" after Cancel (or closing).
    const QString& Action() const { return action_; }

    // The fields of a request's message details a filter can name.
    static const QStringList& Fields();

    void done(int result) override;

private:
    void FollowField(const QString& text);

    QComboBox* field_;
    QLineEdit* value_;
    QPushButton* ok_;
    QString action_ = QStringLiteral("Cancel");
};

}  // namespace pellora::config
