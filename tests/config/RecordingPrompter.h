// The one stand-in of the window's tests: no person answers a message box
// here. Keeps every message the window would have shown; answers the
// questions in the order given, then with `answer`.
#pragma once

#include "config/window/Prompter.h"

#include <deque>
#include <vector>

namespace pellora::config {

class RecordingPrompter final : public Prompter {
public:
    struct Message {
        MessageIcon icon;
        QString title;
        QString text;
    };
    void Show(MessageIcon icon, const QString& title, const QString& text) override {
        shown.push_back({icon, title, text});
    }
    Answer AskYesNoCancel(const QString& title, const QString& text) override {
        shown.push_back({MessageIcon::Information, title, text});
        if (answers.empty()) return answer;
        const Answer next = answers.front();
        answers.pop_front();
        return next;
    }
    std::vector<Message> shown;
    std::deque<Answer> answers;
    Answer answer = Answer::Cancel;
};

}  // namespace pellora::config
