#pragma once
// The parking lot shared by the channels and the asynchronous mutex.
//
// An operation that cannot complete at once becomes a waiter: a node holding
// the completion handler, queued on the primitive under the primitive's own
// std::mutex. Whoever makes progress possible (a sender, an unlocker, the
// destruction of the other end) takes the node off the queue under that mutex,
// stores the outcome in it, and, once the mutex is released, posts the node to
// the handler's associated executor. The handler therefore always runs on the
// waiter's executor, never inline on the thread that woke it, and never while
// a primitive's mutex is held.
//
// Lifetime: the node stays alive until its completion has run on the waiter's
// executor (or the posted completion is destroyed unrun). A cancellation
// handler, which asio runs on that same executor, can therefore look at the
// node at any time before then without racing with its destruction. Each node
// also keeps the primitive's shared state alive, so a cancellation arriving
// after every end of the primitive is gone still finds the mutex.
//
// Cancellation follows asio's rule for cancellation slots: a signal is emitted
// from the waiter's own executor (strand), never concurrently with it.
//
// A parked waiter counts as work on its executor (an io_context's run() does
// not return under it), so that executor's context must outlive the wait.
//
// Every completion signature is void(error_code, Xs...) with default-
// constructible Xs; a cancelled wait completes with operation_aborted and
// default values, and has taken nothing from the primitive. A wait that was
// already handed an item when the cancellation came completes with the item:
// an operator that discards the loser's result (awaitable_operators' ||)
// drops that item with it, so a loop that must not lose items waits on one
// source at a time, or races only wait_ready-style waits that take nothing.

#include <cassert>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/system/error_code.hpp>

namespace zun::detail {

class WaiterQueueBase;
class Wakeups;

class WaiterBase {
public:
    WaiterBase(const WaiterBase&) = delete;
    WaiterBase& operator=(const WaiterBase&) = delete;

    // Entry point of the cancellation slot. A waiter already taken off its
    // queue is on its way to completion and keeps the outcome it was given.
    void cancel() {
        {
            std::lock_guard lock(*mutex_);
            if (!queued_) return;
            unlink_locked();
        }
        set_aborted();
        post_completion();
    }

protected:
    WaiterBase(std::mutex& mutex, WaiterQueueBase& queue) noexcept
        : mutex_(&mutex), queue_(&queue) {}
    ~WaiterBase() { assert(!queued_); }

    virtual void set_aborted() = 0;
    // Hands the stored outcome to the handler's executor. The node must not be
    // touched afterwards: the completion may already be running elsewhere.
    virtual void post_completion() = 0;

private:
    friend class WaiterQueueBase;
    friend class Wakeups;

    inline void unlink_locked() noexcept;

    WaiterBase* prev_ = nullptr;
    WaiterBase* next_ = nullptr;  // also links the wake-up list once dequeued
    bool queued_ = false;         // guarded by *mutex_
    std::mutex* mutex_;
    WaiterQueueBase* queue_;
};

// First-in-first-out intrusive list of waiters; every call needs the owning
// primitive's mutex.
class WaiterQueueBase {
public:
    WaiterQueueBase() = default;
    WaiterQueueBase(const WaiterQueueBase&) = delete;
    WaiterQueueBase& operator=(const WaiterQueueBase&) = delete;
    ~WaiterQueueBase() { assert(empty()); }

    bool empty() const noexcept { return head_ == nullptr; }

protected:
    void push_back_base(WaiterBase* w) noexcept {
        assert(!w->queued_ && w->queue_ == this);
        w->prev_ = tail_;
        w->next_ = nullptr;
        (tail_ ? tail_->next_ : head_) = w;
        tail_ = w;
        w->queued_ = true;
    }

    WaiterBase* pop_front_base() noexcept {
        WaiterBase* w = head_;
        if (w) erase(w);
        return w;
    }

private:
    friend class WaiterBase;

    void erase(WaiterBase* w) noexcept {
        (w->prev_ ? w->prev_->next_ : head_) = w->next_;
        (w->next_ ? w->next_->prev_ : tail_) = w->prev_;
        w->prev_ = w->next_ = nullptr;
        w->queued_ = false;
    }

    WaiterBase* head_ = nullptr;
    WaiterBase* tail_ = nullptr;
};

inline void WaiterBase::unlink_locked() noexcept { queue_->erase(this); }

// Waiters taken off their queues while a primitive's mutex is held, completed
// when this object is destroyed. Declare it before the lock guard so that it
// outlives the guard: the completions are then posted after the unlock.
class Wakeups {
public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() {
        WaiterBase* w = head_;
        while (w) {
            WaiterBase* next = w->next_;
            w->post_completion();
            w = next;
        }
    }

    template <class W, class... A>
    void push(W* w, A&&... outcome) {
        w->set_outcome(std::forward<A>(outcome)...);
        append(w);
    }

    void push_aborted(WaiterBase* w) {
        w->set_aborted();
        append(w);
    }

private:
    void append(WaiterBase* w) noexcept {
        w->next_ = nullptr;
        (tail_ ? tail_->next_ : head_) = w;
        tail_ = w;
    }

    WaiterBase* head_ = nullptr;
    WaiterBase* tail_ = nullptr;
};

template <class W>
class WaiterQueue : public WaiterQueueBase {
public:
    void push_back(W* w) noexcept { push_back_base(w); }
    W* pop_front() noexcept { return static_cast<W*>(pop_front_base()); }

    // Completes every queued waiter with the same outcome.
    template <class... A>
    void complete_all(Wakeups& wake, const A&... outcome) {
        while (W* w = pop_front()) wake.push(w, outcome...);
    }

    void abort_all(Wakeups& wake) {
        while (W* w = pop_front()) wake.push_aborted(w);
    }
};

struct NoPayload {};

// A waiter whose completion signature is void(error_code, Xs...). Payload is
// what the waiting operation brings along (a parked send's item).
template <class Payload, class... Xs>
class Waiter : public WaiterBase {
public:
    using payload_type = Payload;
    using outcome_type = std::tuple<boost::system::error_code, Xs...>;
    using signature = void(boost::system::error_code, Xs...);

    [[no_unique_address]] Payload payload;

    template <class... A>
    void set_outcome(A&&... outcome) {
        outcome_.emplace(std::forward<A>(outcome)...);
    }

    // Completes a waiter that never made it onto a queue.
    void complete(outcome_type outcome) {
        outcome_.emplace(std::move(outcome));
        post_completion();
    }

protected:
    Waiter(std::mutex& mutex, WaiterQueueBase& queue, Payload p)
        : WaiterBase(mutex, queue), payload(std::move(p)) {}

    void set_aborted() final {
        outcome_.emplace(boost::asio::error::operation_aborted, Xs{}...);
    }

    std::optional<outcome_type> outcome_;
};

// Posts a handler with its outcome to the handler's associated executor.
template <class Handler, class Outcome>
void post_outcome(Handler handler, Outcome outcome) {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, [h = std::move(handler), out = std::move(outcome)]() mutable {
        std::apply(std::move(h), std::move(out));
    });
}

template <class W, class Handler>
class WaiterImpl final : public W {
    using Executor = boost::asio::associated_executor_t<Handler>;
    // Keeps the waiter's execution context from running out of work (an
    // io_context's run() returning) while the waiter is parked.
    using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
        std::declval<const Executor&>(), boost::asio::execution::outstanding_work.tracked))>;
    using Allocator = typename std::allocator_traits<boost::asio::associated_allocator_t<
        Handler, boost::asio::recycling_allocator<void>>>::template rebind_alloc<WaiterImpl>;
    using Slot = boost::asio::associated_cancellation_slot_t<Handler>;

public:
    static W* create(Handler&& handler, std::mutex& mutex, WaiterQueueBase& queue,
                     std::shared_ptr<void> keep, typename W::payload_type payload) {
        Allocator alloc(boost::asio::get_associated_allocator(
            handler, boost::asio::recycling_allocator<void>()));
        WaiterImpl* p = std::allocator_traits<Allocator>::allocate(alloc, 1);
        try {
            ::new (static_cast<void*>(p)) WaiterImpl(std::move(handler), mutex, queue,
                                                     std::move(keep), std::move(payload), alloc);
        } catch (...) {
            std::allocator_traits<Allocator>::deallocate(alloc, p, 1);
            throw;
        }
        if (p->slot_.is_connected()) p->slot_.template emplace<CancelHandler>(p);
        return p;
    }

private:
    struct CancelHandler {
        explicit CancelHandler(WaiterImpl* w) noexcept : w(w) {}
        void operator()(boost::asio::cancellation_type_t type) {
            // Leaving the queue has no effect on the primitive, so every kind
            // of cancellation (terminal, partial, total) qualifies.
            if (type != boost::asio::cancellation_type::none) w->cancel();
        }
        WaiterImpl* w;
    };

    // The posted completion. Destroyed unrun (its executor shut down), it
    // destroys the outcome with the node, which releases what the outcome
    // owned: an item, or a mutex guard that passes the lock on.
    struct Invoker {
        explicit Invoker(WaiterImpl* w) noexcept : w(w) {}
        Invoker(Invoker&& other) noexcept : w(std::exchange(other.w, nullptr)) {}
        Invoker& operator=(Invoker&&) = delete;
        ~Invoker() {
            if (w) w->destroy();
        }
        void operator()() { std::exchange(w, nullptr)->invoke(); }
        WaiterImpl* w;
    };

    WaiterImpl(Handler&& handler, std::mutex& mutex, WaiterQueueBase& queue,
               std::shared_ptr<void> keep, typename W::payload_type payload, const Allocator& alloc)
        : W(mutex, queue, std::move(payload)),
          handler_(std::move(handler)),
          work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                    boost::asio::execution::outstanding_work.tracked)),
          slot_(boost::asio::get_associated_cancellation_slot(handler_)),
          keep_(std::move(keep)),
          alloc_(alloc) {}

    void post_completion() override {
        auto ex = boost::asio::get_associated_executor(handler_);
        // Hold the work count until the posted completion carries it.
        WorkExecutor work(std::move(work_));
        boost::asio::post(ex, Invoker(this));
    }

// g++ 12 cannot see that the waker always fills the outcome before this
// runs, and warns about each member of the moved outcome.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    void invoke() {
        if (slot_.is_connected()) slot_.clear();
        Handler handler(std::move(handler_));
        typename W::outcome_type outcome(std::move(*this->outcome_));
        destroy();
        std::apply(std::move(handler), std::move(outcome));
    }
#pragma GCC diagnostic pop

    void destroy() {
        Allocator alloc(alloc_);
        this->~WaiterImpl();
        std::allocator_traits<Allocator>::deallocate(alloc, this, 1);
    }

    Handler handler_;
    WorkExecutor work_;
    Slot slot_;
    std::shared_ptr<void> keep_;
    [[no_unique_address]] Allocator alloc_;
};

// The common shape of every waiting operation: try under the lock; on failure
// build the waiter outside the lock, then try once more (the state may have
// moved meanwhile) before parking it. `attempt(payload, wake)` runs with the
// mutex held and returns the outcome when the operation can complete now; it
// may move from the payload only in that case, and queues in `wake` any other
// waiter its progress unblocks.
template <class W, class Handler, class Attempt>
void start_wait(Handler&& handler, std::mutex& mutex, WaiterQueue<W>& queue,
                std::shared_ptr<void> keep, typename W::payload_type payload, Attempt attempt) {
    using H = std::decay_t<Handler>;
    auto try_now = [&](typename W::payload_type& p) {
        Wakeups wake;
        std::lock_guard lock(mutex);
        return attempt(p, wake);
    };
    if (auto now = try_now(payload)) {
        post_outcome(H(std::forward<Handler>(handler)), std::move(*now));
        return;
    }
    W* w = WaiterImpl<W, H>::create(H(std::forward<Handler>(handler)), mutex, queue,
                                    std::move(keep), std::move(payload));
    auto now = [&] {
        Wakeups wake;
        std::lock_guard lock(mutex);
        auto out = attempt(w->payload, wake);
        if (!out) queue.push_back(w);
        return out;
    }();
    if (now) w->complete(std::move(*now));
}

}  // namespace zun::detail
