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
// next look. Only when some worker does not poll does the handing thread go
// through the scheduler, to wake one.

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
    // returns how many were taken. A task that cannot be started (no memory
    // for what starting it takes) is destroyed unrun: a task that reports to
    // a waiting caller must report its own destruction unrun.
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

// Room for the one wake-up handler that the spawners of a runtime may have
// posted at a time, so that posting it allocates nothing and cannot fail
// once the task is in the inbox: a task left there with no wake-up on its
// way would wait for whatever else next woke a worker.
struct WakeUpRoom {
    alignas(std::max_align_t) unsigned char bytes[256];
};

// The allocator of that handler's operation: always the room. Asio
// allocates exactly one object through it per post, freed before the
// handler runs, so the room is free again by the time a spawner can post
// the next wake-up.
template <class T>
class WakeUpAllocator {
public:
    using value_type = T;

    explicit WakeUpAllocator(WakeUpRoom& room) noexcept : room_(&room) {}
    template <class U>
    WakeUpAllocator(const WakeUpAllocator<U>& other) noexcept : room_(other.room()) {}

    T* allocate(std::size_t n) noexcept {
        static_assert(sizeof(T) <= sizeof(WakeUpRoom::bytes) && alignof(T) <= alignof(WakeUpRoom),
                      "the wake-up handler's operation does not fit its room");
        (void)n;  // always 1
        return reinterpret_cast<T*>(room_->bytes);
    }
    void deallocate(T*, std::size_t) noexcept {}

    WakeUpRoom* room() const noexcept { return room_; }
    template <class U>
    bool operator==(const WakeUpAllocator<U>& other) const noexcept {
        return room_ == other.room();
    }

private:
    WakeUpRoom* room_;
};

}  // namespace zun::core
