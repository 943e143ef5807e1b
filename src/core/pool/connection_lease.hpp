#pragma once
// What the pool keeps of one connection for those outside its checkout: the
// handle of its I/O task and which of its checkouts is the current one, so
// that a cancel coming from another thread can say that the checkout it
// cancelled was given up (GiveUpTicket), and a closed pool can end such a
// connection at its bound (LeftoverWork).
//
// The checkouts are counted by their holder: odd while the connection is
// out, even while it is idle. A ticket is taken by the holder, for the
// current checkout; once that checkout is over, the ticket ends nothing.

#include "core/pool/leftover_work.hpp"
#include "core/runtime/give_up_ticket.hpp"
#include "core/runtime/task_handle.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zun::core {

class ConnectionLease final : public GiveUpTarget, public std::enable_shared_from_this<ConnectionLease> {
public:
    ConnectionLease(TaskHandle io_task, std::shared_ptr<LeftoverWork> leftovers) noexcept
        : io_task_(std::move(io_task)), leftovers_(std::move(leftovers)) {}

    // The holder's side: a checkout begins, a checkout ends.
    void begin_checkout() noexcept { checkouts_.fetch_add(1, std::memory_order_relaxed); }
    void end_checkout() noexcept { checkouts_.fetch_add(1, std::memory_order_release); }
    // The holder's side: the ticket of the current checkout.
    GiveUpTicket ticket() { return GiveUpTicket{shared_from_this(), checkouts_.load(std::memory_order_relaxed)}; }

    // Whether the connection is out, and under a checkout that was given up.
    bool checked_out() const noexcept;
    bool given_up() const noexcept;
    // The task driving the connection's I/O; stopping it closes the socket.
    const TaskHandle& io_task() const noexcept { return io_task_; }

    void give_up(std::uint64_t checkout) noexcept override;
    void track_cancel(TaskHandle task) noexcept override;
    void cancel_begins() noexcept override;
    void cancel_ends() noexcept override;

    // The pool drops the connection: while a CancelRequest for it is on its
    // way, `connection` (what keeps its socket open) is kept until the last
    // such request is over, and true is returned; otherwise false, with
    // `connection` left to the caller. A transaction-mode pooler forwards
    // a CancelRequest only while its client is still connected: one that
    // left first leaves its statement running on the server, holding its
    // locks, on a server session the pooler no longer counts. The request
    // is bounded (see cancel_query.hpp), and so is the wait.
    bool keep_while_cancelling(std::shared_ptr<void>& connection) noexcept;

private:
    TaskHandle io_task_;
    std::shared_ptr<LeftoverWork> leftovers_;
    std::atomic<std::uint64_t> checkouts_{0};
    // The latest checkout given up (the highest number); 0: none.
    std::atomic<std::uint64_t> given_up_{0};

    std::mutex cancel_mutex_;
    std::size_t cancels_in_flight_ = 0;
    std::shared_ptr<void> kept_for_cancel_;
};

}  // namespace zun::core
