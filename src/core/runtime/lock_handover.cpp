#include "core/runtime/lock_handover.hpp"

#include "core/runtime/spin_poll.hpp"

#include <algorithm>

namespace zun::core {

namespace {

using Clock = LockHandover::Clock;
using std::chrono::nanoseconds;

// How long a thread woken as second in line watches for its turn before it
// sleeps again: its wake-up came as the first took the lock, so the turn is
// normally its own already.
constexpr std::int64_t kSecondWatchNs = 20'000;
// The first in line watches a holder at most this many average holds from
// when the holder took the lock: at least kMinHolderWatchNs, and at most as
// many of the longest holds the line serves.
constexpr std::int64_t kHolderWatchHolds = 4;
constexpr std::int64_t kMinHolderWatchNs = 100'000;
constexpr std::int64_t kLongestHoldNs = nanoseconds(LockHandover::kLongestHold).count();
constexpr std::int64_t kFirstPauseNs = nanoseconds(LockHandover::kFirstPause).count();
constexpr std::int64_t kLongestPauseNs = nanoseconds(LockHandover::kLongestPause).count();
constexpr std::int64_t kPauseMemoryNs = nanoseconds(LockHandover::kPauseMemory).count();

std::int64_t ns_of(Clock::time_point t) noexcept { return nanoseconds(t.time_since_epoch()).count(); }

std::int64_t now_ns() noexcept { return ns_of(Clock::now()); }

}  // namespace

bool LockHandover::line_in_use() const noexcept {
    if (!spinning_pays()) return false;
    const std::int64_t paused_until = paused_until_.load(std::memory_order_relaxed);
    if (paused_until != 0 && now_ns() < paused_until) return false;
    const std::int64_t average = average_hold_.load(std::memory_order_relaxed);
    return average >= nanoseconds(kShortestHold).count() && average <= nanoseconds(kLongestHold).count();
}

void LockHandover::released(Clock::time_point taken_at) noexcept {
    if (taken_at == Clock::time_point{}) {
        held_since_.store(0, std::memory_order_release);
    } else {
        // Only this thread's own mark: a thread that was already asleep on
        // the lock may have taken it, and marked it, since it was given up.
        std::int64_t own = ns_of(taken_at);
        held_since_.compare_exchange_strong(own, 0);
    }
    // The first in line takes the lock now; the one after it is woken here,
    // by a thread that is about to wait for the server anyway, so that it
    // is awake to watch the new holder by the time that one gives up.
    const std::uint32_t serving = serving_.load();
    if (next_ticket_.load() - serving >= 2) bump(serving + 1);
    if (taken_at == Clock::time_point{}) return;
    // A running average over about the last 32 holds, shared by all
    // threads; a lost update among racing threads does not matter. A hold
    // counts for no more than a few of the longest the line serves: one
    // thread that sleeps between two calls must not make the average, and
    // the watching it bounds, run to seconds.
    const std::int64_t hold = std::min(now_ns() - ns_of(taken_at), kHolderWatchHolds * kLongestHoldNs);
    const std::int64_t average = average_hold_.load(std::memory_order_relaxed);
    average_hold_.store(average + (hold - average) / 32, std::memory_order_relaxed);
}

void LockHandover::wait_turn_and_pass_it_on() noexcept {
    const std::uint32_t mine = next_ticket_.fetch_add(1);
    const std::int64_t lined_at = now_ns();
    const std::uint32_t ahead = mine - serving_.load();
    Slot& slot = slots_[mine % kSlots];
    for (;;) {
        // Read before the turn, so that a bump between the two is seen.
        const std::uint32_t bumps = slot.bumps.load();
        const std::uint32_t serving = serving_.load();
        if (serving == mine) break;
        if (serving + 1 == mine) {
            const std::int64_t until = now_ns() + kSecondWatchNs;
            while (serving_.load() != mine && now_ns() < until) cpu_relax();
            if (serving_.load() == mine) break;
        }
        slot.bumps.wait(bumps);
    }
    if (const std::int64_t now = now_ns(); now - lined_at > (std::int64_t{ahead} + 1) * stalled_turn_ns_) {
        // Racing threads may each store a pause; any of them will do.
        const std::int64_t pause = next_pause_ns(now, paused_until_.load(std::memory_order_relaxed),
                                                 pause_length_.load(std::memory_order_relaxed));
        if (pause != 0) {
            pause_length_.store(pause, std::memory_order_relaxed);
            paused_until_.store(now + pause, std::memory_order_relaxed);
        }
    }
    watch_holder();
    // Marked before the turn moves on, so the next one watches this thread.
    held_since_.store(now_ns());
    serving_.store(mine + 1);
    // Matters only if the next one went back to sleep: normally the holder
    // that gave the lock up woke it already, and it watches for this turn.
    bump(mine + 1);
}

std::int64_t LockHandover::next_pause_ns(std::int64_t now, std::int64_t last_end,
                                        std::int64_t last_length) noexcept {
    if (last_end == 0) return kFirstPauseNs;
    if (now < last_end) return 0;
    if (now - last_end >= kPauseMemoryNs) return kFirstPauseNs;
    return std::clamp(2 * last_length, kFirstPauseNs, kLongestPauseNs);
}

void LockHandover::watch_holder() const noexcept {
    const std::int64_t average = average_hold_.load(std::memory_order_relaxed);
    const std::int64_t longest =
        std::clamp(kHolderWatchHolds * average, kMinHolderWatchNs, kHolderWatchHolds * kLongestHoldNs);
    // Bounded from the start of the watch as well: holders that keep taking
    // the lock around the line, and give it up some other way, would
    // otherwise keep the mark fresh for ever.
    const std::int64_t started = now_ns();
    for (;;) {
        const std::int64_t since = held_since_.load(std::memory_order_acquire);
        if (since == 0) return;
        const std::int64_t now = now_ns();
        if (now - since > longest || now - started > longest) return;
        cpu_relax();
    }
}

void LockHandover::bump(std::uint32_t ticket) noexcept {
    Slot& slot = slots_[ticket % kSlots];
    slot.bumps.fetch_add(1);
    slot.bumps.notify_all();
}

Clock::time_point LockHandover::mark_taken() noexcept {
    const Clock::time_point now = Clock::now();
    held_since_.store(ns_of(now), std::memory_order_release);
    return now;
}

void LockHandover::reset_after_fork() noexcept {
    held_since_.store(0, std::memory_order_relaxed);
    paused_until_.store(0, std::memory_order_relaxed);
    pause_length_.store(0, std::memory_order_relaxed);
    next_ticket_.store(0, std::memory_order_relaxed);
    serving_.store(0, std::memory_order_relaxed);
    for (Slot& slot : slots_) slot.bumps.store(0, std::memory_order_relaxed);
}

}  // namespace zun::core
