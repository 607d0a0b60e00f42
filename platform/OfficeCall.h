// One call into the office plug-in, run on a thread of its own so that its caller can bound it
// (the window's events keep flowing meanwhile when the caller is the window's thread). What our
// office processes and the window's automation of them share: the plug-in's entry points and the
// call's bound.
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "diag/Failure.h"
#include "tools/lo-automation/LoAutomation.h"

namespace vellumate {

// The plug-in's entry points, as loaded (see LoadOfficePlugin).
struct OfficePlugin {
    decltype(&vlo_connect) connect = nullptr;
    decltype(&vlo_open) open = nullptr;
    decltype(&vlo_print) print = nullptr;
    decltype(&vlo_close) close = nullptr;
    decltype(&vlo_terminate) terminate = nullptr;
    decltype(&vlo_release) release = nullptr;
    decltype(&vlo_export_pdf) exportPdf = nullptr;  // absent in older plug-ins
    decltype(&vlo_export) exportDocument = nullptr;
};

// One plug-in call on a thread of its own; the caller waits for it within a bound.
struct OfficeCall {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    int code = 0;
    VloError error{};
};

// The failure code of a plug-in call that failed without one of its own.
inline constexpr long kOfficeError = 440;

// A call whose office was killed returns as soon as its connection breaks.
inline constexpr std::chrono::milliseconds kAfterKill{5000};

// Starts the call on a thread of its own. Detached: a call into an office that never answers may
// outlive its bound; it only holds the returned shared state and the session it was given.
std::shared_ptr<OfficeCall> StartOfficeCall(std::function<int(VloError*)> call);

// Waits for the call (the window's events flowing meanwhile on its thread). False when the bound
// passed or *stop was set first.
bool WaitForOfficeCall(OfficeCall& call, std::chrono::milliseconds bound,
                       const std::atomic<bool>* stop = nullptr);

// A short rest between looks at the office: the window's events flow meanwhile.
void RestWithEvents(int ms);

// A bound in whole seconds, at least 1, for messages.
QString BoundSeconds(std::chrono::milliseconds bound);

// The failure a plug-in call reported.
Failure PluginFailure(const VloError& error);

// A file's URL as the plug-in takes it.
QByteArray OfficeFileUrl(const QString& path);

}  // namespace vellumate
