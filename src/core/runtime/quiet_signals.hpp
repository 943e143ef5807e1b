#pragma once
// Threads the runtime creates must never take a process-directed signal:
// the kernel hands such a signal to any thread that does not block it, and
// Python's handlers only run once a Python thread notices the signal. A
// runtime thread that took SIGINT would leave the main thread waiting
// (epoll or a condition variable) with nothing to wake it. Created threads
// inherit the creator's mask, so the creator blocks every asynchronous signal
// around the creation and restores its own mask afterwards.
//
// Faults raised by the thread's own code (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGTRAP, SIGSYS, SIGABRT) stay deliverable: blocking them would turn a
// crash into a hang.

#include <signal.h>

namespace zun::core {

class QuietSignalsScope {
public:
    QuietSignalsScope() noexcept;
    QuietSignalsScope(const QuietSignalsScope&) = delete;
    QuietSignalsScope& operator=(const QuietSignalsScope&) = delete;
    ~QuietSignalsScope();

private:
    sigset_t saved_;
    bool restore_ = false;
};

}  // namespace zun::core
