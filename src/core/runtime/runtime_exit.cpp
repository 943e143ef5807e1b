#include "core/runtime/runtime_exit.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include <openssl/ssl.h>

#include "core/runtime/runtime.hpp"

namespace zun::core {

namespace {

// How long exit waits for the workers to leave their loop. A step of a task
// is short (no worker ever blocks), so this is reached only by a worker that
// is stuck, which must not hang the exit of the process.
constexpr std::chrono::milliseconds kExitStopLimit{2000};

// Set once per address space; a forked child inherits both the flag and the
// handler it stands for.
std::atomic<bool> g_armed{false};

void stop_runtime_at_exit() noexcept {
    if (Runtime* runtime = built_runtime()) runtime->stop_workers(kExitStopLimit);
}

}  // namespace

void arm_exit_stop() noexcept {
    if (g_armed.exchange(true, std::memory_order_acq_rel)) return;
    // Loading the library (once per process, and a no-op when it is already
    // loaded) registers its exit-time cleanup unless that is already done.
    OPENSSL_init_ssl(0, nullptr);
    if (std::atexit(&stop_runtime_at_exit) != 0) g_armed.store(false, std::memory_order_release);
}

}  // namespace zun::core
