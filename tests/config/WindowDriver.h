// Driving a window as a user would: controls found by object name, clicked
// with the mouse and typed into with the keyboard.
#pragma once

#include <QAbstractButton>
#include <QLineEdit>
#include <QTest>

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

}  // namespace pellora::config
