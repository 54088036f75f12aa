// The "Mail Servers" page: how the server reaches each mail server, how it
// logs in, the sender and the time-out; Add, Delete and a test mail sent
// through the server's own mail class.
#pragma once

#include <vector>

#include "config/window/SettingsPage.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace pellora::config {

class MailServersPage final : public SettingsPage {
    Q_OBJECT

public:
    explicit MailServersPage(PageHost& window);

    // The links, for the window's tests and for keyboard users.
    void AddServer();
    void DeleteServer();
    void TestServer();

protected:
    void LoadControls(Section& section) override;
    bool ValidateShown() override;

private:
    void BuildControls();
    void ConnectEdits();
    void Persist(const char* name, const QString& value);
    void ChooseSendMethod(QRadioButton& option, const char* value, QWidget* focus);
    void ChooseAuthentication(QRadioButton& option, const char* value, QWidget* focus);
    // Username as the chosen method has it: the user name alone for Basic,
    // domain "\" user name for NTLM, nothing for Anonymous.
    void WriteUsername();
    void ShowUsername(const QString& username);
    QStringList UsesByServers(const QString& name) const;

    QComboBox* servers_;
    QPushButton* add_;
    QPushButton* delete_;
    QPushButton* test_;
    QLineEdit* sender_;
    QLineEdit* defaultDomain_;
    QLineEdit* timeout_;
    QRadioButton* remote_;
    QRadioButton* local_;
    QLineEdit* serverName_;
    QLineEdit* port_;
    QLineEdit* pickupFolder_;
    QComboBox* security_;
    QLineEdit* caFile_;
    QRadioButton* anonymous_;
    QRadioButton* basic_;
    QRadioButton* ntlm_;
    QLineEdit* username_;
    QLineEdit* password_;
    QLineEdit* domain_;
    QLineEdit* heloName_;
    QRadioButton* oauth_;
    // The OAuth 2.0 keys, each a text box persisted under its own name.
    struct OAuthField {
        const char* key;
        QLineEdit* box;
    };
    std::vector<OAuthField> oauthFields_;
};

}  // namespace pellora::config
