// Driving a window as a user would: controls found by object name, clicked
// with the mouse and typed into with the keyboard.
#pragma once

#include <QAbstractButton>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QTest>

#include <functional>
#include <stdexcept>

namespace pellora::config {

template <typename Control = QWidget>
Control& FindIn(QWidget& window, const char* name) {
    auto* control = window.findChild<Control*>(name);
    if (control == nullptr) throw std::runtime_error(name);
    return *control;
}

// At the left edge, where an option's or a check box's indicator is (a
// push button takes the click anywhere).
inline void ClickIn(QWidget& window, const char* name) {
    auto& button = FindIn<QAbstractButton>(window, name);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(4, button.height() / 2));
}

// Types `text` in place of what the box holds.
inline void RetypeIn(QWidget& window, const char* name, const QString& text) {
    auto& box = FindIn<QLineEdit>(window, name);
    box.setFocus();
    box.selectAll();
    QTest::keyClick(&box, Qt::Key_Delete);
    QTest::keyClicks(&box, text);
}

// For a click that waits in the background: once the wait's progress box
// is up and `ready` holds, checks that the window still lays itself out,
// sets `answered` and clicks Cancel. It runs from the window's event loop,
// so it runs at all only while that loop goes on during the wait.
inline void CancelTheWaitWhen(QWidget& window, std::function<bool()> ready, bool& answered) {
    QTimer::singleShot(0, &window, [&window, ready = std::move(ready), &answered] {
        QProgressDialog* box = nullptr;
        QTRY_VERIFY((box = window.findChild<QProgressDialog*>("dlgProgress")) != nullptr && box->isVisible());
        QTRY_VERIFY(ready());
        const QSize wider = window.size() + QSize(10, 0);
        window.resize(wider);
        QTRY_COMPARE(window.size(), wider);
        answered = true;
        auto* cancel = box->findChild<QPushButton*>();
        QVERIFY(cancel != nullptr);
        QTest::mouseClick(cancel, Qt::LeftButton);
    });
}

inline bool WaitIsShown(QWidget& window) {
    const auto* box = window.findChild<QProgressDialog*>("dlgProgress");
    return box != nullptr && box->isVisible();
}

}  // namespace pellora::config
