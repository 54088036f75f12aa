// What a settings page needs of the window it sits in, so that a page is
// built (and can be tested) on its own and includes nothing of the window:
// the model, the message boxes, the sections the other pages show, saving
// before a test, and telling the other pages of a change to their lists.
#pragma once

#include <string>

class QWidget;

namespace pellora::config {

class Ini;
class Prompter;
class Section;

class PageHost {
public:
    virtual ~PageHost() = default;

    // The window: tags are toggled across it, and boxes stand over it.
    virtual QWidget& HostWidget() = 0;
    // Null before the settings are loaded.
    virtual Ini* Model() const = 0;
    virtual Prompter& Prompts() const = 0;
    // The sections the mail and SQL pages show; null when they show none.
    virtual Section* MailSection() const = 0;
    virtual Section* SqlSection() const = 0;
    // The administration section, which no page lists.
    virtual void PersistAdminSetting(const std::string& name, const std::string& value) = 0;
    // A test works on what is saved: false when it must not run.
    virtual bool SaveBeforeTest() = 0;
    // After mail servers were added or deleted: the SQL page's lists of them.
    virtual void RefreshMailServerLists() = 0;
    // After SQL Servers were added or deleted: the queue page's list of them.
    virtual void RefreshQueuedServers() = 0;
};

}  // namespace pellora::config
