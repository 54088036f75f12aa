// Every message box of the program goes through a Prompter, so tests can
// read what would be shown and give the answer a user would.
#pragma once

#include <QString>

class QWidget;

namespace pellora::config {

enum class MessageIcon { Information, Warning, Error };
enum class Answer { Yes, No, Cancel };

class Prompter {
public:
    virtual ~Prompter() = default;
    virtual void Show(MessageIcon icon, const QString& title, const QString& text) = 0;
    virtual Answer AskYesNoCancel(const QString& title, const QString& text) = 0;
};

// The message boxes of QMessageBox, over `parent`.
class MessageBoxPrompter final : public Prompter {
public:
    explicit MessageBoxPrompter(QWidget* parent = nullptr) : parent_(parent) {}
    void Show(MessageIcon icon, const QString& title, const QString& text) override;
    Answer AskYesNoCancel(const QString& title, const QString& text) override;

private:
    QWidget* parent_;
};

// The program's messages, with their titles.
void ShowInfo(Prompter& prompter, const QString& text);
void ShowSettingsSaved(Prompter& prompter);
void ShowValidationErrors(Prompter& prompter, const QString& validationError);
// The settings could not be written: the failure's description.
void ShowSaveFailure(Prompter& prompter, const QString& description);
void ShowWrongLocation(Prompter& prompter, const QString& ownFolder, const QString& serverFolder);
Answer AskExitWithoutMailServers(Prompter& prompter);
Answer AskExitWithoutSqlServers(Prompter& prompter);
Answer AskSaveChanges(Prompter& prompter);

}  // namespace pellora::config
