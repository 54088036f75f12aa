/*
 * Creates the pages' controls with their parent, object name and tag set together, and holds the
 * shared rules for option buttons and numeric boxes. The parent passed in owns each control, so
 * callers keep plain pointers. Choose and ChooseNone are for showing a section's stored value: the
 * first makes sure the option's handler runs, the second that none does. KeepNumeric ties a box to
 * a setting for as long as the box lives.
 */
#include "config/window/PageControls.h"

#include "config/model/Model.h"
#include "config/window/Prompter.h"
#include "config/window/TagControls.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>

#include <utility>

namespace pellora::config {

namespace {

// Returns the pointer with its concrete type, so a maker can create, name and tag a control in one
// expression.
template <typename Control>
Control* Tagged(Control* control, const QString& objectName, const QString& tag) {
    control->setObjectName(objectName);
    SetTag(*control, tag);
    return control;
}

}  // namespace

QString Text(const std::string& text) { return QString::fromStdString(text); }

QString NameWithout(const std::string& sectionName, const char* prefix) {
    // The prefix is cut by length and not compared, so the name must belong to that kind:
    // "MAIL:Office" without "MAIL:" gives "Office". A name shorter than the prefix makes substr
    // throw.
    return Text(sectionName.substr(std::string(prefix).size()));
}

QLabel* MakeLabel(QWidget& parent, const QString& text, const QString& tag) {
    auto* label = new QLabel(text, &parent);
    SetTag(*label, tag);
    return label;
}

QLabel* MakeHeading(QWidget& parent, const QString& text, const QString& pageSection) {
    QLabel* heading = MakeLabel(parent, text, QStringLiteral("Section@") + pageSection);
    QFont font = heading->font();
    font.setBold(true);
    heading->setFont(font);
    return heading;
}

QPushButton* MakeLink(QWidget& parent, const QString& objectName, const QString& caption, const QString& tag) {
    auto* link = Tagged(new QPushButton(caption, &parent), objectName, tag);
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    // The style sheet needs its own rule for the disabled state, or a disabled link would keep the
    // link colour and look usable.
    link->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); text-decoration: underline; border: none; }"
                                       "QPushButton:disabled { color: palette(mid); }"));
    return link;
}

QLineEdit* MakeTextBox(QWidget& parent, const QString& objectName, const QString& tag) {
    return Tagged(new QLineEdit(&parent), objectName, tag);
}

QLineEdit* MakePasswordBox(QWidget& parent, const QString& objectName, const QString& tag) {
    QLineEdit* box = MakeTextBox(parent, objectName, tag);
    box->setEchoMode(QLineEdit::Password);
    return box;
}

QComboBox* MakeComboBox(QWidget& parent, const QString& objectName, const QString& tag) {
    return Tagged(new QComboBox(&parent), objectName, tag);
}

QRadioButton* MakeOption(QWidget& parent, const QString& objectName, const QString& caption, const QString& tag) {
    return Tagged(new QRadioButton(caption, &parent), objectName, tag);
}

QCheckBox* MakeCheckBox(QWidget& parent, const QString& objectName, const QString& caption, const QString& tag) {
    return Tagged(new QCheckBox(caption, &parent), objectName, tag);
}

QButtonGroup* GroupOf(QObject& owner, std::initializer_list<QRadioButton*> options) {
    // Radio buttons with the same parent exclude one another by default; a group of their own lets
    // several independent sets share one page. The group does not own the buttons.
    auto* group = new QButtonGroup(&owner);
    for (QRadioButton* option : options) group->addButton(option);
    return group;
}

void Choose(QRadioButton& option) {
    // setChecked emits toggled only when the state changes, so for an option already checked the
    // signal is sent by hand. Either way the handler runs once.
    if (option.isChecked())
        emit option.toggled(true);
    else
        option.setChecked(true);
}

void ChooseNone(std::initializer_list<QRadioButton*> options) {
    for (QRadioButton* option : options) {
        QButtonGroup* group = option->group();
        // An exclusive group refuses to uncheck its checked button, so exclusivity is lifted for
        // the moment of the change. Signals are blocked so that clearing the options for display
        // does not run their handlers.
        if (group != nullptr) group->setExclusive(false);
        const QSignalBlocker quiet(option);
        option->setChecked(false);
        if (group != nullptr) group->setExclusive(true);
    }
}

bool IsWholeNumber(const QString& text) {
    if (text.isEmpty()) return false;
    // Only the ASCII digits pass, so "-5", "1.5" and " 7" are refused. The size is not limited
    // here: a number too long for an int still passes.
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return true;
}

void KeepNumeric(QLineEdit& box, Prompter& prompter, const QString& refusal, std::function<Section*()> shown,
                 std::string setting, std::function<void(const std::string&)> persist) {
    // The box is also the context of the connection, so the handler goes when the box does; the
    // prompter and whatever the two callbacks refer to must live as long.
    QObject::connect(&box, &QLineEdit::textChanged, &box,
                     [&box, &prompter, refusal, shown = std::move(shown), setting = std::move(setting),
                      persist = std::move(persist)](const QString& text) {
                         // Empty text is stored too, so the user can clear the box before typing a
                         // new number.
                         if (text.isEmpty() || IsWholeNumber(text)) {
                             persist(text.toStdString());
                             return;
                         }
                         ShowDataTypeError(prompter, refusal);
                         Section* section = shown();
                         // Without the blocker, setText would enter this handler again and persist
                         // the value just read. With "25" stored, typing "25x" brings the box back
                         // to "25"; with no section shown it becomes empty.
                         const QSignalBlocker quiet(&box);
                         box.setText(section == nullptr ? QString()
                                                        : QString::fromStdString(section->GetValue(setting)));
                         box.setFocus();
                     });
}

}  // namespace pellora::config
