#include "config/window/BackgroundWork.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QProgressDialog>

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

namespace pellora::config {

namespace {

// Shared by the waiting window and the work, which may outlive the wait.
struct Progress {
    std::atomic<bool> done{false};
    std::exception_ptr error;
    QEventLoop* waiting = nullptr;  // touched on the window's thread only
};

}  // namespace

bool RunCancellable(QWidget& parent, const QString& title, const QString& text, std::function<void()> work) {
    auto progress = std::make_shared<Progress>();
    // The work tells the window's thread through this object; whichever side
    // lets go last has it deleted there.
    std::shared_ptr<QObject> relay(new QObject, [](QObject* object) { object->deleteLater(); });

    QProgressDialog box(text, QStringLiteral("Cancel"), 0, 0, &parent);
    box.setObjectName(QStringLiteral("dlgProgress"));
    box.setWindowTitle(title);
    box.setWindowModality(Qt::WindowModal);
    box.setMinimumDuration(0);
    box.setAutoReset(false);
    box.setAutoClose(false);
    QEventLoop loop;
    QObject::connect(&box, &QProgressDialog::canceled, &loop, &QEventLoop::quit);
    progress->waiting = &loop;

    // Detached: an abandoned wait on a silent server must not hold up the
    // program's end.
    std::thread([progress, relay, work = std::move(work)] {
        try {
            work();
        } catch (...) {
            progress->error = std::current_exception();
        }
        progress->done = true;
        QMetaObject::invokeMethod(
            relay.get(), [progress] { if (progress->waiting != nullptr) progress->waiting->quit(); },
            Qt::QueuedConnection);
    }).detach();

    box.show();
    if (!progress->done) loop.exec();
    progress->waiting = nullptr;
    box.hide();
    if (!progress->done) return false;
    if (progress->error) std::rethrow_exception(progress->error);
    return true;
}

}  // namespace pellora::config
