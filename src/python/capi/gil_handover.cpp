#include "python/capi/gil_handover.hpp"

#include <pthread.h>

namespace zun::py {

namespace {

constinit core::LockHandover g_handover;

// The child of a fork has only the thread that forked, which holds the
// interpreter lock: the parent's line does not exist there.
void forget_parent_line() noexcept {
    g_handover.reset_after_fork();
    gil_taken_at = {};
}

[[maybe_unused]] const int g_fork_reset_registered = pthread_atfork(nullptr, nullptr, forget_parent_line);

}  // namespace

core::LockHandover& gil_handover() noexcept { return g_handover; }

}  // namespace zun::py
