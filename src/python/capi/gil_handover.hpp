#pragma once
// The line in which threads coming back from blocking calls take the
// interpreter lock (core/runtime/lock_handover.hpp), one for the process.

#include "core/runtime/lock_handover.hpp"

namespace zun::py {

core::LockHandover& gil_handover() noexcept;

// When the current thread last took the interpreter lock back through the
// line, or the default time point when it holds the lock by other means.
inline thread_local core::LockHandover::Clock::time_point gil_taken_at{};

}  // namespace zun::py
