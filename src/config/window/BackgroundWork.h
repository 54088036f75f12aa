// Work that may wait on a server for as long as its time-out (for ever with
// Timeout 0) runs on a thread of its own while a box with Cancel stands over
// the window, which goes on painting and answering events.
#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace pellora::config {

// Runs `work` in the background and waits for it in an event loop, with a
// progress box titled `title` saying `text` (object name "dlgProgress").
// False when the user cancelled: the wait is abandoned and the work ends
// when it ends, unseen, so it must own (or share) everything it touches.
// An exception of the work is thrown here.
bool RunCancellable(QWidget& parent, const QString& title, const QString& text, std::function<void()> work);

}  // namespace pellora::config
