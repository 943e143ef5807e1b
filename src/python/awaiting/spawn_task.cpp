/*
 * Caches the process's runtime with the process id that found it, so a forked child fetches its
 * own.
 */
#include "python/awaiting/spawn_task.hpp"

#include "python/capi/py_ref.hpp"

#include <cstdint>

namespace zun::py {

namespace {

// Written only with the interpreter lock held.
core::Runtime* known_runtime = nullptr;
std::uint32_t known_pid = 0;

}  // namespace

core::Runtime& runtime_for_spawn() {
    const std::uint32_t pid = core::current_pid();
    if (known_runtime != nullptr && known_pid == pid) return *known_runtime;
    core::Runtime* runtime = nullptr;
    {
        // Released while shared_runtime() may build the runtime and start its threads.
        GilRelease released;
        runtime = &core::shared_runtime();
    }
    known_runtime = runtime;
    known_pid = pid;
    return *runtime;
}

}  // namespace zun::py
