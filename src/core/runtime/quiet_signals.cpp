/*
 * Blocks every signal except the listed faults on the calling thread for the scope's lifetime,
 * then restores the saved mask.
 */
#include "core/runtime/quiet_signals.hpp"

#include <pthread.h>

#include <initializer_list>

namespace zun::core {

QuietSignalsScope::QuietSignalsScope() noexcept {
    sigset_t blocked;
    sigfillset(&blocked);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&blocked, fault);
    // When blocking fails, saved_ may be unset, so the destructor leaves the mask alone.
    restore_ = ::pthread_sigmask(SIG_BLOCK, &blocked, &saved_) == 0;
}

QuietSignalsScope::~QuietSignalsScope() {
    if (restore_) ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace zun::core
