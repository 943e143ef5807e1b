#pragma once
// Starting a runtime task from a Python thread that holds the interpreter
// lock. The runtime of the process is built at its first use, which starts
// threads: that is done with the lock released, so that other Python threads
// go on meanwhile. Later calls cost a process-id check.

#include "core/runtime/runtime.hpp"

#include <utility>

namespace zun::py {

// The runtime of the calling process. Requires the interpreter lock, which
// it may release while building the runtime. Throws what a failed build throws.
core::Runtime& runtime_for_spawn();

template <class Task>
void spawn_task(Task&& task) {
    runtime_for_spawn().spawn(std::forward<Task>(task));
}

}  // namespace zun::py
