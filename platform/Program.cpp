/*
 * Gives the executable's folder and two ways to wait while the window stays responsive.
 * WaitSeconds spins on processEvents until a monotonic deadline passes. PauseWithEvents blocks in
 * a nested event loop that a precise timer quits.
 */
#include "platform/Program.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <thread>

namespace vellumate {

QString ProgramFolder() { return QCoreApplication::applicationDirPath(); }

void ProcessPendingEvents() {
    if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents();
}

void WaitSeconds(double seconds) {
    // Written negated so that NaN returns at once, as do zero and negative values.
    if (!(seconds > 0)) return;
    QElapsedTimer clock;  // monotonic: never runs backwards, also not across midnight
    clock.start();
    const qint64 waitNs = static_cast<qint64>(seconds * 1e9);
    while (clock.nsecsElapsed() < waitNs) ProcessPendingEvents();
}

void PauseWithEvents(std::chrono::milliseconds duration) {
    if (QCoreApplication::instance() == nullptr) {
        std::this_thread::sleep_for(duration);
        return;
    }
    QEventLoop pause;
    QTimer::singleShot(duration, Qt::PreciseTimer, &pause, &QEventLoop::quit);
    pause.exec();
}

}  // namespace vellumate
