// Races of our own code that run from Qt's event loops on two threads, one on an int and one on a
// string's copy (the string code our programs compile themselves, next to the C++ library's own,
// whose calls the suppressions leave out): the check of the ThreadSanitizer suppressions
// (scripts/tsan-selfcheck.sh) expects both reported. With "--locked"
// the same accesses take a lock, and the program must run clean: the suppressions still keep the
// libraries' own noise out.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include "foundation/core/QueuedCall.h"

namespace {

int gShared = 0; // written by both threads
std::mutex gLock;
bool gLocked = false;
// Relaxed on purpose: it orders nothing, so the checker sees no hand-over between the writers.
std::atomic<bool> gWorkerWrote{false};

// Kept out of line so that the report's top frame is this function.
__attribute__((noinline)) void touchShared(int value) {
    if (gLocked) {
        const std::lock_guard<std::mutex> lock(gLock);
        gShared += value;
    } else {
        gShared += value;
    }
}

std::string gText; // copied into by both threads

// Out of line so that the report names it; the text is longer than fits in the string itself.
__attribute__((noinline)) void copyShared(const std::string& text) {
    if (gLocked) {
        const std::lock_guard<std::mutex> lock(gLock);
        gText = text;
    } else {
        gText = text;
    }
}

} // namespace

int main(int argc, char** argv) {
    gLocked = argc > 1 && std::strcmp(argv[1], "--locked") == 0;
    QCoreApplication app(argc, argv);
    QThread worker;
    QObject onWorker;
    onWorker.moveToThread(&worker);
    worker.start();
    // The worker's write runs from the worker's event loop, posted the way our code posts work.
    (void)vyx::foundation::postQueued(&onWorker, [] {
        touchShared(1);
        copyShared(std::string(64, 'w'));
        gWorkerWrote.store(true, std::memory_order_relaxed);
    });
    // The main thread's write runs from the main event loop once the worker's is done; bounded.
    int polls = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (gWorkerWrote.load(std::memory_order_relaxed) || ++polls > 500) {
            poll.stop();
            touchShared(2);
            copyShared(std::string(64, 'm'));
            QCoreApplication::quit();
        }
    });
    poll.start(10);
    const int result = QCoreApplication::exec();
    worker.quit();
    worker.wait();
    return result == 0 && gWorkerWrote.load() ? 0 : 1;
}
