// Building blocks of the pages: every control is made with its object name
// and tag in one call, and the few behaviours several pages share live here.
#pragma once

#include <QString>

#include <functional>
#include <initializer_list>
#include <string>

class QButtonGroup;
class QCheckBox;
class QObject;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QWidget;

namespace pellora::config {

class Prompter;
class Section;

// Section names of the two server kinds start with these.
inline constexpr const char* kMailPrefix = "MAIL:";
inline constexpr const char* kSqlPrefix = "SQL:";

// The model's UTF-8 text as Qt holds it.
QString Text(const std::string& text);
// A section's name without its kind's prefix: what the pages list.
QString NameWithout(const std::string& sectionName, const char* prefix);

QLabel* MakeLabel(QWidget& parent, const QString& text, const QString& tag);
// A page section's heading: bold, tagged "Section@" + page section.
QLabel* MakeHeading(QWidget& parent, const QString& text, const QString& pageSection);
// A flat button drawn as a link.
QPushButton* MakeLink(QWidget& parent, const QString& objectName, const QString& caption, const QString& tag);
QLineEdit* MakeTextBox(QWidget& parent, const QString& objectName, const QString& tag);
QLineEdit* MakePasswordBox(QWidget& parent, const QString& objectName, const QString& tag);
QComboBox* MakeComboBox(QWidget& parent, const QString& objectName, const QString& tag);
QRadioButton* MakeOption(QWidget& parent, const QString& objectName, const QString& caption, const QString& tag);
QCheckBox* MakeCheckBox(QWidget& parent, const QString& objectName, const QString& caption, const QString& tag);

// Options that exclude one another, owned by `owner`.
QButtonGroup* GroupOf(QObject& owner, std::initializer_list<QRadioButton*> options);
// Checks `option` and runs its handler even when it was checked already, so
// the controls it governs follow the section shown.
void Choose(QRadioButton& option);
// No option of the group checked: the section names none of them.
void ChooseNone(std::initializer_list<QRadioButton*> options);

// A text box holding a whole number of a setting: on each edit a non-empty
// text that is not a number is refused with `refusal`, the stored value
// (of the section `shown` returns) comes back and the box keeps the focus;
// anything else goes to `persist`.
void KeepNumeric(QLineEdit& box, Prompter& prompter, const QString& refusal, std::function<Section*()> shown,
                 std::string setting, std::function<void(const std::string&)> persist);

// True for text made of decimal digits only, at least one.
bool IsWholeNumber(const QString& text);

}  // namespace pellora::config
