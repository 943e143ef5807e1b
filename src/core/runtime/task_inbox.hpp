#pragma once
// Tasks handed to the runtime's workers by threads that are not workers.
//
// Handing a task to the io_context takes its scheduler's mutex, and so does
// every poll of a worker that polls for its next handler, twice per poll and
// hundreds of thousands of times a second. An event loop's thread that starts
// a statement for every finished one kept meeting the worker on that mutex,
// and a thread that meets a held mutex goes to sleep: the holder then pays a
// futex wake, and on a virtual machine the sleeper an interrupt to its halted
// CPU, for a lock held a few dozen nanoseconds. So a task from another thread
// is left here instead, without a lock, and a polling worker starts it at its
// next look. Only when no worker polls does the handing thread go through the
// scheduler, to wake one.

#include <atomic>
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace zun::core {

// Starts `task` on `ctx`, detached: a failure that escapes it is dropped.
void start_detached(boost::asio::io_context& ctx, boost::asio::awaitable<void> task);

class TaskInbox {
public:
    TaskInbox() = default;
    TaskInbox(const TaskInbox&) = delete;
    TaskInbox& operator=(const TaskInbox&) = delete;
    ~TaskInbox() { discard_all(); }

    // Leaves a task for a worker. Never waits.
    void push(boost::asio::awaitable<void> task);

    // Whether nothing has been left since the last take. A hint for a polling
    // worker's quick look: stale the moment it is read.
    bool looks_empty() const noexcept { return head_.load(std::memory_order_relaxed) == nullptr; }

    // Starts on `ctx`, in the order they were left, every task left so far;
    // returns how many. A task that cannot be started (no memory for its
    // frame) is destroyed, which closes whatever it would have reported to.
    std::size_t start_all(boost::asio::io_context& ctx);

    // Destroys, unstarted, every task left so far, and those that their
    // destruction leaves in turn.
    void discard_all() noexcept;

private:
    struct Node {
        boost::asio::awaitable<void> task;
        Node* next = nullptr;
    };

    // The tasks left, newest first.
    std::atomic<Node*> head_{nullptr};
};

}  // namespace zun::core
