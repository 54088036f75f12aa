/*
 * Applies enabled state, colours and clearing to a window's controls by matching their tags.
 * ForEachTagged walks the window's descendants, parses each non-empty tag into a QTag and hands
 * both to a callback; the section and group routines differ only in that callback. State changes
 * go through SetControlEnabled, so colours follow the enabled flag. Nothing is cached: a tag set
 * with SetTag counts from the next call on.
 */
#include "config/window/TagControls.h"

#include "config/window/QTag.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QPalette>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QVariant>
#include <QWidget>

#include <functional>

namespace pellora::config {

namespace {

const QString kAlwaysOn = QStringLiteral("AlwaysOn");

// Three casts are needed because QPlainTextEdit does not derive from QTextEdit.
bool IsTextBox(const QWidget& control) {
    return qobject_cast<const QLineEdit*>(&control) || qobject_cast<const QPlainTextEdit*>(&control) ||
           qobject_cast<const QTextEdit*>(&control);
}

bool TakesColours(const QWidget& control) {
    return IsTextBox(control) || qobject_cast<const QComboBox*>(&control) ||
           qobject_cast<const QListView*>(&control);
}

// Sets the colours in every colour group, so they show whatever state Qt
// paints the control in.
void SetColours(QWidget& control, bool enabled) {
    // Read from the application's palette, not the control's: after an enable the control's own
    // Button role is white, so a later disable could not get the grey back from it.
    const QPalette system = QApplication::palette();
    const QColor background = enabled ? QColor(Qt::white) : system.color(QPalette::Button);
    const QColor foreground = system.color(enabled ? QPalette::ButtonText : QPalette::Mid);
    QPalette palette = control.palette();
    palette.setColor(QPalette::Base, background);
    palette.setColor(QPalette::Text, foreground);
    // A combo box that cannot be typed in paints its entry as a button.
    palette.setColor(QPalette::Button, background);
    palette.setColor(QPalette::ButtonText, foreground);
    control.setPalette(palette);
}

// Other kinds, such as check boxes and list views, keep their contents.
void ClearContents(QWidget& control) {
    if (auto* line = qobject_cast<QLineEdit*>(&control)) line->clear();
    else if (auto* plain = qobject_cast<QPlainTextEdit*>(&control)) plain->clear();
    else if (auto* rich = qobject_cast<QTextEdit*>(&control)) rich->clear();
    else if (auto* combo = qobject_cast<QComboBox*>(&control)) combo->setCurrentIndex(-1);
}

// The QTag lives only for the duration of the visit, so a callback must not keep a reference to
// it.
void ForEachTagged(QWidget& window, const std::function<void(QWidget&, const QTag&)>& visit) {
    for (QWidget* control : window.findChildren<QWidget*>()) {
        const QString tag = TagOf(*control);
        if (!tag.isEmpty()) visit(*control, QTag(tag));
    }
}

bool IsMemberOfAny(const QTag& control, const QStringList& groups) {
    for (const QString& group : groups)
        if (control.IsInGroup(group)) return true;
    return false;
}

}  // namespace

void SetTag(QWidget& control, const QString& tag) { control.setProperty(kTagProperty, tag); }

QString TagOf(const QWidget& control) { return control.property(kTagProperty).toString(); }

void SetControlEnabled(QWidget& control, bool enabled) {
    control.setEnabled(enabled);
    if (TakesColours(control)) SetColours(control, enabled);
}

void ToggleSection(QWidget& window, const QString& section, bool enabled) {
    ForEachTagged(window, [&](QWidget& control, const QTag& tag) {
        if (tag.IsInSection(section) && !tag.IsOnGroup(kAlwaysOn)) SetControlEnabled(control, enabled);
    });
}

void ToggleControls(QWidget& window, const QString& tag) {
    const QTag chosen(tag);
    ForEachTagged(window, [&](QWidget& control, const QTag& controlTag) {
        // Both tests run for each control, so one in an on-group and an off-group ends disabled,
        // and one in neither keeps its state.
        if (IsMemberOfAny(controlTag, chosen.OnGroups)) SetControlEnabled(control, true);
        if (IsMemberOfAny(controlTag, chosen.OffGroups)) SetControlEnabled(control, false);
    });
}

void StartBrandNew(QWidget& window, const QString& section) {
    ForEachTagged(window, [&](QWidget& control, const QTag& tag) {
        if (!tag.IsInSection(section) || tag.IsOnGroup(kAlwaysOn)) return;
        SetControlEnabled(control, false);
        ClearContents(control);
    });
}

}  // namespace pellora::config
