// The stop signals (SIGINT, SIGTERM, SIGHUP), taken on a thread of their own.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "batch/BatchRun.h"

namespace vellumate::batch {

namespace {

std::atomic<int> g_stopSignal{0};

}  // namespace

void InstallStopSignals() {
    // Taken on one thread of their own: blocked here, before any other thread starts, so that
    // every thread (the office connection's among them) inherits the block. Children start
    // with them unblocked.
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    std::thread([stops] {
        for (;;) {
            int signal = 0;
            if (sigwait(&stops, &signal) != 0) continue;
            int none = 0;
            g_stopSignal.compare_exchange_strong(none, signal);
        }
    }).detach();
}

int StopSignal() { return g_stopSignal; }

}  // namespace vellumate::batch
