#pragma once
// Handing a contended lock from one holder to the next without a sleep in
// between.
//
// The interpreter lock passes from holder to holder through a condition
// variable: the thread that gives it up signals one sleeper, and the lock
// stays unused until that sleeper has woken, which on a virtual machine can
// take tens of microseconds. When many threads each come back from the
// server to hold the lock for a short conversion, that gap is a large share
// of every turn, and the lock, not the server, sets the pace.
//
// A LockHandover lines up the threads that come back from a blocking call.
// The first in line watches the lock, as far as this code knows its state,
// and asks for it the moment its holder gives it up through `released`, so
// it finds it free instead of sleeping on it. Everyone behind it sleeps;
// the holder that gives the lock up wakes the second, which so has the new
// holder's whole hold to wake up in before it watches in turn. One thread
// spins at a time, and only for what is left of a hold.
//
// Only what passes through here is known. A holder that gives the lock up
// some other way (a sleep, another extension, the end of its thread) leaves
// it marked as held, and a thread that takes it some other way leaves it
// marked as free. So watching is bounded by the usual hold, every wait ends
// in the lock's own way of taking it, and the line is used only while the
// holds that pass through here are short and steady: the range where the
// gap matters and watching costs little. Otherwise the lock is taken as
// plainly as without a line.
//
// A line is only as quick as its slowest member: on a machine with more
// running threads than cores, the thread whose turn it is may not get a
// core for milliseconds, and everyone behind it waits with it, where the
// lock's own waiting would have served whoever runs. A thread that finds
// its turn came far later than the turns ahead of it could explain takes
// the line out of use for a while: briefly when that happens alone, for
// longer each time it recurs soon after.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

namespace zun::core {

class LockHandover {
public:
    using Clock = std::chrono::steady_clock;

    // The line is used while the average hold lies in this range. A hold
    // shorter than a wake-up leaves the next thread no time to wake, and
    // the lock is free most of the time anyway; in a longer one (code that
    // works between its calls) the gap matters less than the spinning. The
    // same work holds the lock up to half as long again when a virtual
    // machine runs slower for a while: the longest bound leaves room for
    // that above the holds the line is for (a thousand small rows made into
    // tuples: 60 to 115 µs), below those of wider results (140 µs and more).
    static constexpr std::chrono::microseconds kShortestHold{40};
    static constexpr std::chrono::microseconds kLongestHold{125};

    // A wait in line longer than this per turn ahead of it pauses the line:
    // a turn normally takes a hold and a hand-over, at most about 150 µs.
    static constexpr std::chrono::milliseconds kStalledTurn{1};

    // How long the line then stays out of use: kFirstPause after a late turn
    // that comes alone; twice the last pause after one that comes within
    // kPauseMemory of the end of the last, up to kLongestPause. A machine
    // with more running threads than cores makes turns late again and
    // again, and soon loses the line for long; on one that was disturbed
    // only for a moment the line is back at once.
    static constexpr std::chrono::milliseconds kFirstPause{50};
    static constexpr std::chrono::milliseconds kLongestPause{1000};
    static constexpr std::chrono::milliseconds kPauseMemory{2000};

    // The pause after a late turn at `now`, given when the last pause ends
    // and how long it was (nanoseconds of Clock; `last_end` 0: none yet).
    // Zero while that pause still lasts: turns already in line when it began
    // are late for the same reason and do not lengthen it.
    static std::int64_t next_pause_ns(std::int64_t now, std::int64_t last_end, std::int64_t last_length) noexcept;

    constexpr explicit LockHandover(std::chrono::nanoseconds stalled_turn = kStalledTurn) noexcept
        : stalled_turn_ns_(stalled_turn.count()) {}
    LockHandover(const LockHandover&) = delete;
    LockHandover& operator=(const LockHandover&) = delete;

    // Takes the lock by calling `take_lock` (which returns once the lock is
    // held), in the calling thread's turn when the line is in use. Returns
    // when the lock was taken, for `released`. `take_lock` may end the
    // thread instead of returning: the turn is passed on before it is called.
    template <class TakeLock>
    Clock::time_point take(TakeLock&& take_lock) {
        if (line_in_use()) wait_turn_and_pass_it_on();
        std::forward<TakeLock>(take_lock)();
        return mark_taken();
    }

    // The calling thread has just given the lock up. `taken_at`: what
    // `take` returned when this thread took it, or a default time point
    // when it was taken some other way (the hold is then not counted).
    void released(Clock::time_point taken_at = {}) noexcept;

    // Whether a thread that takes the lock now would wait in line.
    bool line_in_use() const noexcept;

    // A forked child has only the thread that forked: the parent's line,
    // and its holder, do not exist there.
    void reset_after_fork() noexcept;

private:
    static constexpr std::uint32_t kSlots = 64;

    // One wake-up word per position in the line, modulo kSlots: a thread
    // sleeps on its own word, so moving the line on wakes only the thread
    // concerned (and those kSlots places further, who sleep again).
    struct alignas(64) Slot {
        std::atomic<std::uint32_t> bumps{0};
    };

    void wait_turn_and_pass_it_on() noexcept;
    void watch_holder() const noexcept;
    void bump(std::uint32_t ticket) noexcept;
    Clock::time_point mark_taken() noexcept;

    // When the lock was last taken through here; 0 once it was given up
    // through here (nanoseconds of Clock).
    alignas(64) std::atomic<std::int64_t> held_since_{0};
    std::atomic<std::int64_t> average_hold_{0};
    // Until when the line stays out of use after a turn came far too late
    // (nanoseconds of Clock; 0: in use when the holds allow).
    std::atomic<std::int64_t> paused_until_{0};
    // How long the last pause was (nanoseconds).
    std::atomic<std::int64_t> pause_length_{0};
    const std::int64_t stalled_turn_ns_;
    alignas(64) std::atomic<std::uint32_t> next_ticket_{0};
    alignas(64) std::atomic<std::uint32_t> serving_{0};
    Slot slots_[kSlots];
};

}  // namespace zun::core
