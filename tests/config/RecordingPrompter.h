// The one stand-in of the window's tests: no person answers a message box
// here. Keeps every message the window would have shown; answers the
// questions in the order given, then with `answer` (No for a Yes/No
// question when `answer` is Cancel); types `texts` into input boxes.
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
        shown.push_back({MessageIcon::Question, title, text});
        if (answers.empty()) return answer;
        const Answer next = answers.front();
        answers.pop_front();
        return next;
    }
    Answer AskYesNo(MessageIcon icon, const QString& title, const QString& text) override {
        shown.push_back({icon, title, text});
        if (answers.empty()) return answer == Answer::Cancel ? Answer::No : answer;
        const Answer next = answers.front();
        answers.pop_front();
        return next;
    }
    QString AskText(const QString& title, const QString& prompt) override {
        shown.push_back({MessageIcon::Information, title, prompt});
        if (texts.empty()) return {};
        QString next = texts.front();
        texts.pop_front();
        return next;
    }
    // The last message shown, or an empty one.
    Message Last() const { return shown.empty() ? Message{} : shown.back(); }
    std::vector<Message> shown;
    // Typed into input boxes, in order; then nothing (cancelled).
    std::deque<QString> texts;
    std::deque<Answer> answers;
    Answer answer = Answer::Cancel;
};

}  // namespace pellora::config
