/*
 * Runs each plug-in call on a detached thread of its own and waits for it in 15 ms slices, so the
 * caller can give up once its bound passes or its stop flag is set, with the window's events
 * flowing between slices on the window's thread. The thread and the waiter share one OfficeCall.
 * The thread writes its result there under the mutex, then wakes the waiter.
 */
#include "platform/OfficeCall.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <QUrl>
#include <thread>

#include "platform/Program.h"

namespace vellumate {

namespace {

// True on the window's thread, whose events must keep flowing while the office is waited for.
bool OnWindowThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

}  // namespace

std::shared_ptr<OfficeCall> StartOfficeCall(std::function<int(VloError*)> call) {
    auto state = std::make_shared<OfficeCall>();
    // The thread holds its own reference to the state, so it can still store its result after the
    // waiter has given up and dropped its reference.
    std::thread([state, call = std::move(call)] {
        VloError error{};
        const int code = call(&error);
        std::lock_guard lock(state->mutex);
        state->code = code;
        state->error = error;
        state->done = true;
        state->ended.notify_all();
    }).detach();
    return state;
}

bool WaitForOfficeCall(OfficeCall& call, std::chrono::milliseconds bound,
                       const std::atomic<bool>* stop) {
    const bool windowThread = OnWindowThread();
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        {
            std::unique_lock lock(call.mutex);
            // Done is checked before the bound, so a call that ends just as the bound passes still
            // counts as ended.
            if (call.ended.wait_for(lock, std::chrono::milliseconds(15),
                                    [&] { return call.done; })) {
                return true;
            }
        }
        if (timer.elapsed() >= bound.count() || (stop && *stop)) return false;
        if (windowThread) ProcessPendingEvents();
    }
}

void RestWithEvents(int ms) {
    if (OnWindowThread()) ProcessPendingEvents();
    QThread::msleep(static_cast<unsigned long>(ms));
}

QString BoundSeconds(std::chrono::milliseconds bound) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
    // For example, 1500 ms truncates to 1 s, and 400 ms truncates to 0, which is shown as 1.
    return QString::number(seconds > 0 ? seconds : 1);
}

Failure PluginFailure(const VloError& error) {
    // A plug-in code of 0 means the plug-in gave no code of its own, so kOfficeError takes its
    // place.
    return Failure(error.code ? error.code : kOfficeError, QString::fromUtf8(error.message));
}

QByteArray OfficeFileUrl(const QString& path) {
    return QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath())
        .toString(QUrl::FullyEncoded)
        .toUtf8();
}

}  // namespace vellumate
