#pragma once
// Where a requesting thread and the connection task agree on who writes the
// next request. A request normally travels over the request channel to the
// task's writer, which costs a wake-up of the writer's thread before its
// bytes leave. While the writer is idle (nothing taken and unwritten, no COPY
// draining, an empty channel) on a plain TCP or Unix socket, the requester
// writes its request to the socket itself, from its own thread, without
// waiting. What the socket does not take at once (a full send buffer, an
// error) is handed to the writer as the request's rest, and the writer
// finishes it (or fails the connection with the error) as it would have.
//
// Who writes is decided under one mutex: a requester holds it while it
// registers its answer and writes, or while it queues on the channel, so the
// order on the wire is the order in which requests were registered, whether
// the requester or the writer wrote them. A request's answer is registered
// (its response sender handed to the reader's queue) before any of its bytes
// can reach the server. The registered answers sit under a second mutex,
// never held across a system call, so that the reader, which serves every
// connection of its worker, never waits for a requester's write. A TLS stream never becomes writable here: one
// OpenSSL session must stay on one thread at a time.
//
// The same mutex numbers the requests in their order on the wire, and how
// far their bytes have gone out is recorded here (by the requester that
// wrote one whole, by the writer after each write it finished), for a
// CancelRequest that must not overtake its statement: a backend that is
// still waiting for the statement's bytes drops the request. Both counts sit
// next to the mutex that every request takes anyway.

#include "wire/channel/answered_requests.hpp"
#include "wire/channel/request.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace zun::wire {

class DirectWrite {
public:
    DirectWrite() = default;
    DirectWrite(const DirectWrite&) = delete;
    DirectWrite& operator=(const DirectWrite&) = delete;

    // --- the requester's side ---

    // Queues `request`: written to the socket right here while the writer
    // is idle, else sent on `channel` (its order kept with the requests
    // written here). Its number; 0, with the request dropped unsent, when
    // the channel refuses it.
    std::uint64_t submit(Request request, const RequestSender& channel);

    // Whether a request submitted now would be written by its requester.
    bool writer_idle() const;

    // --- how far the writing has got (any thread) ---

    // The number of the last request submitted; the next one gets the next.
    std::uint64_t last_submitted() const noexcept { return submitted_.load(std::memory_order_acquire); }

    // Whether every byte of request `number` (and of the requests before
    // it) has been written to the socket, or the connection is over: then
    // nothing is written any more.
    bool written(std::uint64_t number) const noexcept {
        return written_.load(std::memory_order_acquire) >= number || over_.load(std::memory_order_acquire);
    }

    // --- the connection task's side (its strand) ---

    // The plain socket requesters may write to; never called for TLS.
    void open(int fd) noexcept;

    // The writer is about to wait on `requests` with nothing else to
    // write. A request queued in the meantime is returned for it to take;
    // otherwise requesters write their own from now until a request goes
    // onto the channel again.
    std::optional<Request> park(RequestReceiver& requests);

    // The writer woke for another reason than a queued request (the end of
    // the channel, a cancellation): no direct write from now on.
    void unpark() noexcept;

    // No direct write from now on, for good: the connection takes no new
    // requests or is ending. Answers already registered stay registered.
    void refuse() noexcept;

    // refuse(), and the registered answers not yet taken are dropped (their
    // readers see the end): the connection is over and the socket may close.
    void release() noexcept;

    // Whether answers were registered that take_registered() has not taken.
    // Without the lock: a requester sets this before its bytes leave, and
    // the reader asks only after it read an answer.
    bool has_registered() const noexcept { return has_registered_.load(std::memory_order_acquire); }

    // An answer registered by a requester's own write, with its request's
    // number.
    struct Registered {
        ResponseSender sender;
        std::uint64_t number;
    };

    // Appends the answers registered so far, oldest first, to `out`.
    void take_registered(std::vector<Registered>& out);

    // How far the answers to the numbered requests have been read: raised
    // by the connection task, over once release() has run.
    AnsweredRequests& answers() noexcept { return answers_; }
    const AnsweredRequests& answers() const noexcept { return answers_; }

    // The writer has written every byte of request `number` and of those
    // before it. Only ever raised: a writer that flushes bytes of its own
    // (the Terminate) after a requester wrote a later request must not take
    // that request back.
    void written_through(std::uint64_t number) noexcept {
        std::uint64_t recorded = written_.load(std::memory_order_relaxed);
        while (recorded < number &&
               !written_.compare_exchange_weak(recorded, number, std::memory_order_release, std::memory_order_relaxed)) {
        }
    }

private:
    // Guards fd_, idle_ and refused_, and orders the writes.
    mutable std::mutex write_mutex_;
    int fd_ = -1;
    bool idle_ = false;
    bool refused_ = false;
    std::mutex registered_mutex_;
    std::vector<Registered> registered_;
    std::atomic<bool> has_registered_{false};
    AnsweredRequests answers_;
    // Written under write_mutex_ (submitted_), or by whoever just wrote a
    // request whole: a requester under write_mutex_, the writer while no
    // requester writes.
    std::atomic<std::uint64_t> submitted_{0};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<bool> over_{false};
};

}  // namespace zun::wire
