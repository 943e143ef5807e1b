#include "core/runtime/spin_poll.hpp"

#include "common/settled_value.hpp"
#include "core/runtime/task_inbox.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

namespace zun::core {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_caller_turn_taken{false};
std::atomic<unsigned> g_blocking_calls{0};

// A forked child has only the thread that forked, which holds the
// interpreter lock and so is in no blocking call: what the parent's other
// threads had counted or taken would otherwise stay so for ever in the child.
void forget_parent_callers() noexcept {
    g_blocking_calls.store(0, std::memory_order_relaxed);
    g_caller_turn_taken.store(false, std::memory_order_relaxed);
}

[[maybe_unused]] const int g_fork_reset_registered = pthread_atfork(nullptr, nullptr, forget_parent_callers);

}  // namespace

namespace {

// A worker asks in its first moments, often while the thread that built the
// runtime goes on to fork.
constinit SettledValue<bool> g_spinning_pays;

}  // namespace

bool spinning_pays() noexcept {
    return g_spinning_pays.get([] { return std::thread::hardware_concurrency() >= 4; });
}

long runnable_in_loadavg(const char* line, std::size_t size) noexcept {
    // "0.52 0.58 0.59 3/467 12345": skip three fields and their blanks.
    std::size_t pos = 0;
    for (int field = 0; field < 3; ++field) {
        while (pos < size && line[pos] != ' ') ++pos;
        while (pos < size && line[pos] == ' ') ++pos;
    }
    long count = 0;
    std::size_t digits = 0;
    for (; pos < size && line[pos] >= '0' && line[pos] <= '9' && digits < 9; ++pos, ++digits)
        count = count * 10 + (line[pos] - '0');
    if (digits == 0 || pos >= size || line[pos] != '/') return -1;
    return count;
}

namespace {

// The sampled answer of cores_to_spare(), and when it is due again (in
// steady-clock nanoseconds; 0: never sampled). The thread that moves the
// due time on samples; the others use the answer they find. Plain atomics:
// a fork may come in the middle of a sample, and the child only samples
// again.
std::atomic<bool> g_cores_spare{true};
std::atomic<std::int64_t> g_load_due_ns{0};
// /proc/loadavg, opened at the first sample; -1: not opened yet, -2: not
// there (polling then goes by spinning_pays() alone). A descriptor shared
// with a forked child reads the same file.
std::atomic<int> g_loadavg_fd{-1};

std::int64_t steady_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int loadavg_fd() noexcept {
    int fd = g_loadavg_fd.load(std::memory_order_acquire);
    if (fd != -1) return fd;
    const int opened = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    int expected = -1;
    if (!g_loadavg_fd.compare_exchange_strong(expected, opened >= 0 ? opened : -2, std::memory_order_acq_rel)) {
        if (opened >= 0) ::close(opened);
        return expected;
    }
    return opened >= 0 ? opened : -2;
}

bool sample_cores_to_spare() noexcept {
    const int fd = loadavg_fd();
    if (fd < 0) return true;
    char line[128];
    const ssize_t n = ::pread(fd, line, sizeof line, 0);
    if (n <= 0) return true;
    const long runnable = runnable_in_loadavg(line, static_cast<std::size_t>(n));
    if (runnable < 0) return true;
    return leaves_cores_free(static_cast<unsigned>(runnable), std::thread::hardware_concurrency());
}

}  // namespace

bool cores_to_spare() noexcept {
    if (!spinning_pays()) return false;
    const std::int64_t now = steady_ns();
    std::int64_t due = g_load_due_ns.load(std::memory_order_relaxed);
    if (now >= due &&
        g_load_due_ns.compare_exchange_strong(
            due, now + std::chrono::duration_cast<std::chrono::nanoseconds>(kLoadSamplePeriod).count(),
            std::memory_order_relaxed)) {
        g_cores_spare.store(sample_cores_to_spare(), std::memory_order_relaxed);
    }
    return g_cores_spare.load(std::memory_order_relaxed);
}

bool poll_one_until(boost::asio::io_context& ctx, Clock::time_point until, WorkerMark* idle, TaskInbox* inbox) {
    for (;;) {
        if ((inbox != nullptr && !inbox->looks_empty() && inbox->start_all(ctx) != 0) || ctx.poll_one() != 0) {
            if (idle != nullptr) idle->set(false);
            return true;
        }
        if (idle != nullptr) idle->set(true);
        if (ctx.stopped() || Clock::now() >= until) return false;
        cpu_relax();
    }
}

BlockingCallPresence::BlockingCallPresence() noexcept { g_blocking_calls.fetch_add(1, std::memory_order_relaxed); }

BlockingCallPresence::~BlockingCallPresence() { g_blocking_calls.fetch_sub(1, std::memory_order_relaxed); }

unsigned blocking_calls_now() noexcept { return g_blocking_calls.load(std::memory_order_relaxed); }

CallerSpinTurn::CallerSpinTurn() noexcept
    : held_(!g_caller_turn_taken.load(std::memory_order_relaxed) &&
            !g_caller_turn_taken.exchange(true, std::memory_order_acquire)) {}

CallerSpinTurn::~CallerSpinTurn() {
    if (held_) g_caller_turn_taken.store(false, std::memory_order_release);
}

bool caller_poll_before_sleep(boost::asio::io_context& ctx, Clock::time_point deadline) {
    if (blocking_calls_now() > 1 || !cores_to_spare()) return false;
    CallerSpinTurn turn;
    if (!turn) return false;
    return poll_one_until(ctx, std::min(deadline, Clock::now() + kSpinBudget));
}

}  // namespace zun::core
