#include "core/runtime/spin_poll.hpp"

#include "common/settled_value.hpp"
#include "core/runtime/task_inbox.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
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
    if (!spinning_pays() || blocking_calls_now() > 1) return false;
    CallerSpinTurn turn;
    if (!turn) return false;
    return poll_one_until(ctx, std::min(deadline, Clock::now() + kSpinBudget));
}

}  // namespace zun::core
