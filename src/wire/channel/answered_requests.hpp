#pragma once
// How far the answers of a connection's requests have been read: the
// connection task raises the mark each time an answer is complete (its
// ReadyForQuery routed, or discarded for a reader that is gone), in the
// order of the requests on the wire (see DirectWrite's numbering). Whoever
// hands the connection to another call, or waits for the status after
// everything sent so far, asks here, with no request of its own: a lone
// Sync sent behind an answer still on its way would reach a transaction-mode
// pooler, which hands the server session on at that answer's
// ReadyForQuery, after the session is gone, and its answer would never come.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace zun::wire {

class AnsweredRequests {
public:
    AnsweredRequests() = default;
    AnsweredRequests(const AnsweredRequests&) = delete;
    AnsweredRequests& operator=(const AnsweredRequests&) = delete;

    // Any thread: whether every request up to `number` has its answer read,
    // or the connection is over (nothing more will be read).
    bool answered(std::uint64_t number) const noexcept {
        return answered_.load(std::memory_order_acquire) >= number || over_.load(std::memory_order_acquire);
    }

    // Any thread: runs `then` once answered(number) holds, on the thread of
    // the connection task that makes it hold (which must not wait there);
    // false, with `then` dropped unrun, when it holds already.
    bool when_answered(std::uint64_t number, std::function<void()> then);

    // The connection task: every request up to `number` has its answer
    // read. Only ever raised.
    void answered_through(std::uint64_t number) noexcept;

    // The connection task: it reads nothing more until the reader of an
    // answer takes a batch it has not taken yet (true), or goes on reading
    // (false).
    void reading_held(bool held) noexcept { held_.store(held, std::memory_order_seq_cst); }

    // Any thread: whether the connection task is sure to handle something
    // more of the answers up to `number`: they are not all read, and it is
    // reading. Sequentially consistent, as the task's raise of the mark and
    // its hold are: a thread that leaves work for the task's worker and then
    // finds this false wakes that worker, else the worker finds the work
    // once it has handled what comes.
    bool still_coming(std::uint64_t number) const noexcept {
        return answered_.load(std::memory_order_seq_cst) < number && !over_.load(std::memory_order_seq_cst) &&
               !held_.load(std::memory_order_seq_cst);
    }

    // The connection is over: every wait ends.
    void over() noexcept;

private:
    struct Wait {
        std::uint64_t number;
        std::function<void()> then;
    };

    static void run(std::vector<Wait>& due) noexcept;

    std::atomic<std::uint64_t> answered_{0};
    std::atomic<bool> over_{false};
    std::atomic<bool> held_{false};
    std::mutex mutex_;
    std::vector<Wait> waits_;
    // Whether waits_ holds anything: the connection task looks at it after
    // every answer, and nearly always finds it empty.
    std::atomic<bool> has_waits_{false};
};

}  // namespace zun::wire
