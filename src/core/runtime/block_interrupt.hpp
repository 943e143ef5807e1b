#pragma once
// How a blocking call gives up its operation when its thread is asked to
// (Ctrl-C on Python's main thread). The caller hands block_on a
// BlockInterrupt; while the operation waits, the calling thread asks it
// at most once per kInterruptPollPeriod whether to give up, sleeping in
// between. On a yes, block_on
//   - sends the CancelRequest of the statement the operation runs, if it
//     runs one (the call's CancelCell, which the pooled statement operations
//     arm with their connection's cancel hook);
//   - cancels the operation through asio (terminal cancellation), so every
//     wait inside it ends at once, whatever the server does;
//   - lets it unwind: every pooled checkout it releases meanwhile is
//     discarded rather than returned, since the connection may still be busy
//     with the statement or receive the CancelRequest late;
//   - and throws BlockInterrupted once the operation's frame has ended (or,
//     past kInterruptSettle, has been handed to a blocking-pool thread that
//     drives it to its end).

#include "core/runtime/cancel_cell.hpp"

#include <chrono>

namespace zun::core {

inline constexpr std::chrono::milliseconds kInterruptPollPeriod{100};
inline constexpr std::chrono::milliseconds kInterruptSettle{1000};

class BlockInterrupt {
public:
    virtual ~BlockInterrupt() = default;
    // Called on the blocking thread between the operation's steps, never
    // while one of them runs. True: give the operation up.
    virtual bool interrupted() = 0;
};

// Thrown by block_on for an operation given up at its BlockInterrupt's word.
struct BlockInterrupted {};

// The CancelCell of the interruptible blocking call this thread is running
// an operation step of; nullptr elsewhere. Pooled statement operations arm it.
CancelCell* interrupt_cancel_cell() noexcept;

// True while this thread unwinds an operation given up by its blocking call.
bool unwinding_interrupted_call() noexcept;

namespace detail {

// Sets interrupt_cancel_cell() for a scope; restores the previous value.
class InterruptCellScope {
public:
    explicit InterruptCellScope(CancelCell* cell) noexcept;
    InterruptCellScope(const InterruptCellScope&) = delete;
    InterruptCellScope& operator=(const InterruptCellScope&) = delete;
    ~InterruptCellScope();

private:
    CancelCell* saved_;
};

// Sets unwinding_interrupted_call() for a scope; restores the previous value.
class InterruptUnwindScope {
public:
    InterruptUnwindScope() noexcept;
    InterruptUnwindScope(const InterruptUnwindScope&) = delete;
    InterruptUnwindScope& operator=(const InterruptUnwindScope&) = delete;
    ~InterruptUnwindScope();

private:
    bool saved_;
};

}  // namespace detail

}  // namespace zun::core
