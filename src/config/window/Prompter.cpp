#include "config/window/Prompter.h"

#include <QInputDialog>
#include <QMessageBox>

namespace pellora::config {

namespace {

QMessageBox::Icon BoxIcon(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Warning: return QMessageBox::Warning;
        case MessageIcon::Error: return QMessageBox::Critical;
        case MessageIcon::Question: return QMessageBox::Question;
        // Information leaves the switch and shares the final return with any value outside the
        // enum.
        case MessageIcon::Information: break;
    }
    return QMessageBox::Information;
}

QString ExitAnywayQuestion(const QString& kind) {
    return QStringLiteral("You do not have any %1 configured. Pellora will not be able to function in this "
                          "configuration. Do you really want to exit?")
        .arg(kind);
}

}  // namespace

// Builds the box without showing it, so a caller can still adjust it before exec. The caller owns
// the result; deleting it also takes it off the parent's list of children, so it is not deleted
// twice.
std::unique_ptr<QMessageBox> BuildMessageBox(QWidget* parent, MessageIcon icon, const QString& title,
                                             const QString& text, QMessageBox::StandardButtons buttons) {
    return std::make_unique<QMessageBox>(BoxIcon(icon), title, text, buttons, parent);
}

void MessageBoxPrompter::Show(MessageIcon icon, const QString& title, const QString& text) {
    auto box = BuildMessageBox(parent_, icon, title, text, QMessageBox::Ok);
    // Some messages carry what the user must copy elsewhere (a new key).
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->exec();
}

Answer MessageBoxPrompter::AskYesNoCancel(const QString& title, const QString& text) {
    // The temporary box lives to the end of this statement, which is after exec has returned the
    // button chosen.
    const int chosen = BuildMessageBox(parent_, MessageIcon::Question, title, text,
                                       QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel)
                           ->exec();
    if (chosen == QMessageBox::Yes) return Answer::Yes;
    if (chosen == QMessageBox::No) return Answer::No;
    // Closing the box by Escape or its title bar counts as Cancel, so leaving the question
    // unanswered never passes for a Yes or a No.
    return Answer::Cancel;
}

Answer MessageBoxPrompter::AskYesNo(MessageIcon icon, const QString& title, const QString& text) {
    const int chosen = BuildMessageBox(parent_, icon, title, text, QMessageBox::Yes | QMessageBox::No)->exec();
    // There is no Cancel button here, so whatever is not Yes becomes No.
    return chosen == QMessageBox::Yes ? Answer::Yes : Answer::No;
}

QString MessageBoxPrompter::AskText(const QString& title, const QString& prompt) {
    bool accepted = false;
    const QString text = QInputDialog::getText(parent_, title, prompt, QLineEdit::Normal, QString(), &accepted);
    // Cancel and an accepted empty text both come back empty, so a caller that checks isEmpty
    // treats them alike.
    return accepted ? text : QString();
}

void ShowInfo(Prompter& prompter, const QString& text) {
    prompter.Show(MessageIcon::Information, QStringLiteral("DODIdur Configuration"), text);
}

void ShowSettingsSaved(Prompter& prompter) {
    prompter.Show(MessageIcon::Information, QStringLiteral("Settings"), QStringLiteral("Settings Saved"));
}

void ShowValidationErrors(Prompter& prompter, const QString& validationError) {
    // The errors follow the introduction as one text, so several of them must already be separated
    // by line breaks when they arrive.
    prompter.Show(MessageIcon::Warning, QStringLiteral("Validation Errors"),
                  QStringLiteral("Please correct the following errors: \r\n") + validationError);
}

void ShowSaveFailure(Prompter& prompter, const QString& description) {
    prompter.Show(MessageIcon::Error, QStringLiteral("Pellora Configuration"), description);
}

Answer AskWrongLocation(Prompter& prompter, const QString& ownFolder, const QString& serverFolder) {
    return prompter.AskYesNo(MessageIcon::Warning, QStringLiteral("Wrong Location"),
                             QStringLiteral("While this utility is started in ") + ownFolder +
                                 QStringLiteral(", the server uses ") + serverFolder +
                                 QStringLiteral(" ($PELLORA_HOME): the settings edited here are not the ones it "
                                                "reads. Open ") +
                                 ownFolder + QStringLiteral(" anyway?"));
}

void ShowUnreadSettings(Prompter& prompter, const QString& failures) {
    prompter.Show(MessageIcon::Warning, QStringLiteral("Settings Not Read"),
                  QStringLiteral("These could not be read; they are not shown and stay as they are in their "
                                 "files:\r\n\r\n") +
                      failures);
}

Answer AskChangedElsewhere(Prompter& prompter, const QString& files) {
    return prompter.AskYesNoCancel(
        QStringLiteral("Changed Elsewhere"),
        QStringLiteral("Since they were opened here, these files were changed by someone else:\r\n\r\n") + files +
            QStringLiteral("\r\n\r\nYes saves your changes over theirs, No loads the files afresh and drops your "
                           "changes, Cancel does neither."));
}

Answer AskExitWithoutMailServers(Prompter& prompter) {
    // This question offers three buttons, but the main window goes on closing only after Yes; No
    // and Cancel have the same effect there.
    return prompter.AskYesNoCancel(QStringLiteral("Incomplete Mail Server Configuration"),
                                   ExitAnywayQuestion(QStringLiteral("Mail Servers")));
}

Answer AskExitWithoutSqlServers(Prompter& prompter) {
    return prompter.AskYesNoCancel(QStringLiteral("Incomplete SQL Server Configuration"),
                                   ExitAnywayQuestion(QStringLiteral("SQL Servers")));
}

Answer AskSaveChanges(Prompter& prompter) {
    // All three answers differ for the main window: Yes saves and then closes, No closes without
    // saving, Cancel keeps the window open.
    return prompter.AskYesNoCancel(QStringLiteral("Save Changes"), QStringLiteral("Would you like to save changes?"));
}

Answer AskSaveBeforeTest(Prompter& prompter) {
    // Two buttons are enough, because No already means that neither the save nor the test takes
    // place.
    return prompter.AskYesNo(MessageIcon::Question, QStringLiteral("Pellora Configuration"),
                             QStringLiteral("Before testing, it's necessary to Save settings. Would you like to save "
                                            "settings now?"));
}

Answer AskDeleteSection(Prompter& prompter, const QString& question) {
    // The caller words the question, since it knows which section is meant; only Yes agrees to the
    // deletion.
    return prompter.AskYesNo(MessageIcon::Question, QStringLiteral("Delete Section"), question);
}

void ShowNeedsCorrection(Prompter& prompter, const QString& what, const QString& messages) {
    // Unlike ShowValidationErrors, which speaks for the whole model, this names the one part
    // concerned: with "X" as what, the text begins "Settings for X need to be corrected".
    prompter.Show(MessageIcon::Warning, QStringLiteral("Validation Errors"),
                  QStringLiteral("Settings for ") + what + QStringLiteral(" need to be corrected: \r\n") + messages);
}

void ShowDataTypeError(Prompter& prompter, const QString& text) {
    // KeepNumeric shows this while the refused text is still in the box; the stored value returns
    // once the user has closed the message.
    prompter.Show(MessageIcon::Warning, QStringLiteral("Data Type Error"), text);
}

}  // namespace pellora::config
