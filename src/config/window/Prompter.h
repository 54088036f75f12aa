// Every message box of the program goes through a Prompter, so tests can
// read what would be shown and give the answer a user would.
#pragma once

#include <QMessageBox>
#include <QString>

#include <memory>

class QWidget;

namespace pellora::config {

enum class MessageIcon { Information, Question, Warning, Error };
enum class Answer { Yes, No, Cancel };

class Prompter {
public:
    virtual ~Prompter() = default;
    virtual void Show(MessageIcon icon, const QString& title, const QString& text) = 0;
    virtual Answer AskYesNoCancel(const QString& title, const QString& text) = 0;
    // Yes or No only.
    virtual Answer AskYesNo(MessageIcon icon, const QString& title, const QString& text) = 0;
    // An input box; empty when cancelled.
    virtual QString AskText(const QString& title, const QString& prompt) = 0;
};

// The box that MessageBoxPrompter shows, built but not shown.
std::unique_ptr<QMessageBox> BuildMessageBox(QWidget* parent, MessageIcon icon, const QString& title,
                                             const QString& text, QMessageBox::StandardButtons buttons);

// The message boxes of QMessageBox, over `parent`.
class MessageBoxPrompter final : public Prompter {
public:
    explicit MessageBoxPrompter(QWidget* parent = nullptr) : parent_(parent) {}
    void Show(MessageIcon icon, const QString& title, const QString& text) override;
    Answer AskYesNoCancel(const QString& title, const QString& text) override;
    Answer AskYesNo(MessageIcon icon, const QString& title, const QString& text) override;
    QString AskText(const QString& title, const QString& prompt) override;

private:
    QWidget* parent_;
};

// The program's messages, with their titles.
void ShowInfo(Prompter& prompter, const QString& text);
void ShowSettingsSaved(Prompter& prompter);
void ShowValidationErrors(Prompter& prompter, const QString& validationError);
// The settings could not be written: the failure's description.
void ShowSaveFailure(Prompter& prompter, const QString& description);
// Started for another folder than the server's: Yes opens it all the same.
Answer AskWrongLocation(Prompter& prompter, const QString& ownFolder, const QString& serverFolder);
// What could not be read when loading, one "file, line n: section: reason" a line.
void ShowUnreadSettings(Prompter& prompter, const QString& failures);
// Files changed by someone else since they were loaded: Yes saves over
// them, No loads them afresh (dropping the changes made here), Cancel neither.
Answer AskChangedElsewhere(Prompter& prompter, const QString& files);
Answer AskExitWithoutMailServers(Prompter& prompter);
Answer AskExitWithoutSqlServers(Prompter& prompter);
Answer AskSaveChanges(Prompter& prompter);
// A test sends what is saved, so unsaved changes are saved first or not at all.
Answer AskSaveBeforeTest(Prompter& prompter);
// "Do you want to delete settings for server x?" and the like, titled "Delete Section".
Answer AskDeleteSection(Prompter& prompter, const QString& question);
// A section that may not be left as it is: `what` is "sever x" or "queue x",
// `messages` the section's validation errors.
void ShowNeedsCorrection(Prompter& prompter, const QString& what, const QString& messages);
// A number box holding something else.
void ShowDataTypeError(Prompter& prompter, const QString& text);

}  // namespace pellora::config
