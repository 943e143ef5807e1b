#include "core/runtime/runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "common/utf8.hpp"
#include "core/runtime/quiet_signals.hpp"
#include "core/runtime/runtime_exit.hpp"
#include "core/runtime/spin_poll.hpp"

namespace zun::core {

namespace asio = boost::asio;

namespace {

// What the current thread is to the runtimes of the process.
struct ThreadRole {
    Runtime* runtime = nullptr;  // see Runtime::current()
    bool worker = false;         // one of runtime's worker threads
    bool blocking = false;       // inside block_on
};

thread_local ThreadRole t_role;

class RoleScope {
public:
    explicit RoleScope(Runtime* runtime) noexcept : saved_(t_role) {
        t_role.runtime = runtime;
        t_role.blocking = true;
    }
    RoleScope(const RoleScope&) = delete;
    RoleScope& operator=(const RoleScope&) = delete;
    ~RoleScope() { t_role = saved_; }

private:
    ThreadRole saved_;
};

// A lock that survives fork. A std::mutex that another thread holds at the
// moment of a fork stays locked for ever in the child, where that thread does
// not exist, and the child's first runtime use would hang. This lock records
// the process id of its holder instead: a holder from another process is a
// thread that was left behind by a fork, and the lock is taken over from it.
// What it guards must be written so that a write cut short that way is
// harmless to the child.
class ForkSafeLock {
public:
    void lock(std::uint32_t self) noexcept {
        for (unsigned attempt = 0;; ++attempt) {
            std::uint32_t holder = owner_.load(std::memory_order_relaxed);
            if (holder != self) {
                if (owner_.compare_exchange_weak(holder, self, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
                    return;
                continue;
            }
            // Another thread of this process holds it, at most for a runtime build.
            if (attempt < 64)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    void unlock() noexcept { owner_.store(0, std::memory_order_release); }

private:
    std::atomic<std::uint32_t> owner_{0};
};

class ForkSafeGuard {
public:
    explicit ForkSafeGuard(ForkSafeLock& lock) noexcept : lock_(lock) { lock_.lock(current_pid()); }
    ForkSafeGuard(const ForkSafeGuard&) = delete;
    ForkSafeGuard& operator=(const ForkSafeGuard&) = delete;
    ~ForkSafeGuard() { lock_.unlock(); }

private:
    ForkSafeLock& lock_;
};

// The context a thread runs its blocking calls on.
//
// A context is never destroyed: a thread elsewhere may still be finishing
// the hand-over of a completion to it (a waiter's late post, a late end of
// work) after the call it belonged to has returned. Instead, the context of
// an ended thread goes on a shelf and the next new thread takes it from
// there, so there are never more contexts than threads that block at once.
// Late arrivals are harmless to the next owner: drive_here restarts a
// context that was stopped behind its back.
struct CallerNode {
    asio::io_context ctx{1};
    // The slot an interruptible call's operation is bound to. Kept with the
    // context, never destroyed: the operation's cancellation state clears
    // its handler from it when the operation's frame ends, which may be after
    // the call's own frame is gone.
    asio::cancellation_signal cancel;
    CallerNode* next = nullptr;
};

// Contexts are built for one process: those inherited across a fork share
// their descriptors with the parent and are abandoned, never used.
class ContextShelf {
public:
    CallerNode* take() noexcept {
        ForkSafeGuard guard(lock_);
        forget_inherited();
        CallerNode* node = head_;
        if (node != nullptr) head_ = std::exchange(node->next, nullptr);
        return node;
    }

    void put(CallerNode* node) noexcept {
        ForkSafeGuard guard(lock_);
        forget_inherited();
        node->next = head_;
        head_ = node;
    }

private:
    void forget_inherited() noexcept {
        const std::uint32_t pid = current_pid();
        if (pid_ != pid) {
            head_ = nullptr;
            pid_ = pid;
        }
    }

    ForkSafeLock lock_;
    CallerNode* head_ = nullptr;
    std::uint32_t pid_ = 0;
};

// Trivially destructible, so that threads still ending during static
// destruction find it intact.
constinit ContextShelf g_shelf;

class CallerContext {
public:
    CallerContext() = default;
    CallerContext(const CallerContext&) = delete;
    CallerContext& operator=(const CallerContext&) = delete;
    ~CallerContext() {
        if (node_ != nullptr && pid_ == current_pid()) g_shelf.put(node_);
    }

    asio::io_context& get() { return node().ctx; }

    CallerNode& node() {
        const std::uint32_t pid = current_pid();
        if (node_ == nullptr || pid_ != pid) {
            node_ = g_shelf.take();
            if (node_ == nullptr) node_ = new CallerNode;
            pid_ = pid;
        }
        return *node_;
    }

    // Gives the node up to whoever still has work of it to finish; the
    // thread's next call takes another. The taker shelves it once done.
    CallerNode* surrender() noexcept { return std::exchange(node_, nullptr); }

private:
    CallerNode* node_ = nullptr;
    std::uint32_t pid_ = 0;
};

thread_local CallerContext t_caller;

// What an interruptible call shares with its operation: a call given up
// while the operation cannot end at once leaves it to a blocking-pool
// thread, and the operation (ArmedHook, the completion) still refers to
// these.
struct InterruptibleDrive {
    bool done = false;
    std::exception_ptr failure;
    CancelCell cell;
};

using Clock = std::chrono::steady_clock;

// Runs the context until `drive` is done or `deadline` passes; what a
// handler of something else that shares the context throws is kept in
// `stray` (the first one) and the loop goes on.
void run_until(asio::io_context& ctx, const InterruptibleDrive& drive, Clock::time_point deadline,
               std::exception_ptr& stray) {
    while (!drive.done) {
        const auto now = Clock::now();
        if (now >= deadline) return;
        try {
            if (ctx.stopped()) ctx.restart();
            if (caller_poll_before_sleep(ctx, deadline)) continue;
            ctx.run_one_for(deadline - Clock::now());
        } catch (...) {
            if (!stray) stray = std::current_exception();
        }
    }
}

// Ends an operation its blocking call gave up: sends the CancelRequest of the
// statement it runs, if any, and cancels its waits. It then unwinds with
// unwinding_interrupted_call() set, so that it returns no checkout to its
// pool. Returns true when it ended within kInterruptSettle; otherwise the
// rest is handed to a blocking-pool thread and the calling thread gives
// up its context.
bool settle_given_up(Runtime& runtime, CallerNode& node, const std::shared_ptr<InterruptibleDrive>& drive) {
    if (std::optional<CancelHook> hook = drive->cell.mark_cancelled()) {
        try {
            fire_cancel_hook(std::move(*hook));
        } catch (...) {
            // No cancel can go out (no thread for its task): the connection
            // is discarded all the same, which ends the statement's session.
        }
    }
    std::exception_ptr ignored;
    {
        detail::InterruptUnwindScope unwinding;
        node.cancel.emit(asio::cancellation_type::terminal);
        run_until(node.ctx, *drive, Clock::now() + kInterruptSettle, ignored);
    }
    if (drive->done) return true;
    CallerNode* handed = t_caller.surrender();
    try {
        runtime.spawn_blocking([handed, drive] {
            detail::InterruptUnwindScope unwinding;
            auto hold = asio::make_work_guard(handed->ctx);
            while (!drive->done) {
                try {
                    if (handed->ctx.stopped()) handed->ctx.restart();
                    handed->ctx.run_one();
                } catch (...) {
                    // Nobody is left to tell.
                }
            }
            hold.reset();
            try {
                handed->ctx.poll();
            } catch (...) {
            }
            g_shelf.put(handed);
        });
    } catch (...) {
        // No thread to hand it to: the operation keeps its context for ever
        // (never run again, never destroyed), so nothing it refers to dangles.
    }
    return false;
}

int concurrency_hint(std::uint64_t workers) {
    return workers >= static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(workers == 0 ? 1 : workers);
}

// The runtime table. Every entry counts only for the process id it names,
// so a write that a fork cut short is harmless to the child.
ForkSafeLock g_table_lock;

// The first runtime built in the address space and the process that built
// it; 0 until then. The runtime is written before the id is published.
std::atomic<std::uint32_t> g_primary_pid{0};
Runtime* g_primary = nullptr;

// The runtime of the latest forked process that needed one. A record for
// another process id belongs to an ancestor; its runtime is left as it is.
struct ChildRecord {
    std::uint32_t pid = 0;
    Runtime* runtime = nullptr;
};
ChildRecord g_child;
bool g_child_failed = false;  // a child runtime build failed: no more child runtimes

}  // namespace

std::uint64_t worker_threads(std::optional<std::string_view> value) noexcept {
    if (!value || !is_valid_utf8(*value)) return 1;
    std::string_view digits = *value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 1;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return 1;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (kMax - digit) / 10) return 1;
        n = n * 10 + digit;
    }
    return n == 0 ? 1 : n;
}

std::uint64_t worker_threads_from_env() {
    const char* raw = std::getenv(kWorkerThreadsEnv);
    return worker_threads(raw != nullptr ? std::optional<std::string_view>(raw) : std::nullopt);
}

namespace {

// The process id, asked of the kernel once per process: every blocking call
// compares it several times. A forked child forgets the parent's at once,
// before any of its code runs.
std::atomic<std::uint32_t> g_cached_pid{0};

void forget_pid_in_child() noexcept { g_cached_pid.store(0, std::memory_order_relaxed); }

// Whether the child handler is in place; without it nothing is cached. No
// function-local static: its guard could be held across a fork. Threads that
// race here may each register the handler, which is harmless.
std::atomic<bool> g_pid_cache_armed{false};

bool pid_cache_armed() noexcept {
    if (g_pid_cache_armed.load(std::memory_order_acquire)) return true;
    if (::pthread_atfork(nullptr, nullptr, &forget_pid_in_child) != 0) return false;
    g_pid_cache_armed.store(true, std::memory_order_release);
    return true;
}

}  // namespace

std::uint32_t current_pid() noexcept {
    const std::uint32_t cached = g_cached_pid.load(std::memory_order_relaxed);
    if (cached != 0) return cached;
    const auto pid = static_cast<std::uint32_t>(::getpid());
    if (pid_cache_armed()) g_cached_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

// --- Runtime ---

Runtime::Runtime(std::uint64_t workers)
    : io_(concurrency_hint(workers)),
      keep_running_(io_.get_executor()),
      worker_count_(workers == 0 ? 1 : workers),
      blocking_(BlockingPool::kDefaultMaxThreads, BlockingPool::kDefaultKeepAlive,
                [this] { t_role.runtime = this; }) {
    try {
        QuietSignalsScope quiet;
        for (std::size_t i = 0; i < worker_count_; ++i) workers_.emplace_back(&Runtime::worker_main, this);
    } catch (const std::system_error& e) {
        keep_running_.reset();
        io_.stop();
        for (auto& t : workers_) t.join();
        throw std::system_error(e.code(), "failed building the runtime");
    } catch (...) {
        keep_running_.reset();
        io_.stop();
        for (auto& t : workers_) t.join();
        throw;
    }
}

Runtime::~Runtime() {
    keep_running_.reset();
    io_.stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    inbox_.discard_all();
}

Runtime* Runtime::current() noexcept { return t_role.runtime; }

void Runtime::worker_main() {
    t_role.runtime = this;
    t_role.worker = true;
    for (;;) {
        try {
            run_worker_loop();
            break;
        } catch (...) {
            // A plain handler that throws must not take a worker away from
            // every task still queued; the failure ends that handler alone.
        }
    }
    std::lock_guard lock(ended_mutex_);
    ++ended_workers_;
    ended_.notify_all();
}

void Runtime::run_worker_loop() {
    const bool may_poll = spinning_pays() && worker_count_ * 2 <= std::thread::hardware_concurrency();
    WorkerMark idle(idle_workers_);
    // Counts this worker among those that poll, and so look into the inbox,
    // from its first poll until it goes to sleep.
    WorkerMark polling(polling_workers_);
    // A worker polls for a while after its last handler before it sleeps:
    // the next answer from the server, or the next request from a caller,
    // usually comes within the budget, and then no wake-up is paid for it.
    // Not while several Python threads wait in blocking calls: they convert
    // their results in turn under the interpreter lock, which is what holds
    // them up, and a polling worker only takes CPU from them. Nor while the
    // machine has no core to spare (cores_to_spare).
    // Tasks from the inbox are started here, outside any handler: each is
    // then posted on its own, for whichever worker is free, and none runs
    // after the context is stopped.
    while (!io_.stopped()) {
        if (may_poll && blocking_calls_now() <= 1 && cores_to_spare()) {
            polling.set(true, std::memory_order_seq_cst);
            if (poll_one_until(io_, Clock::now() + kSpinBudget, &idle, &inbox_)) continue;
        }
        polling.set(false, std::memory_order_seq_cst);
        // A task left while this worker still counted as polling woke
        // nobody: it is started now, before the worker sleeps.
        if (inbox_.start_all(io_) != 0) continue;
        idle.set(true);
        io_.run_one();
        idle.set(false);
    }
}

bool Runtime::stop_workers(std::chrono::milliseconds limit) noexcept {
    io_.stop();
    std::unique_lock lock(ended_mutex_);
    const bool all_ended = ended_.wait_for(lock, limit, [&] { return ended_workers_ == workers_.size(); });
    lock.unlock();
    // Joining waits out each thread's own exit-time work (its thread-local
    // destructors, OpenSSL's per-thread state among them), which is short
    // once it has left the loop. A worker still busy past the limit is left
    // running rather than holding up the exit of the process.
    if (all_ended) {
        for (auto& t : workers_)
            if (t.joinable()) t.join();
    }
    return all_ended;
}

void Runtime::spawn_detached(asio::awaitable<void> task) {
    if (leave_for_workers(std::move(task))) wake_for_inbox();
}

bool Runtime::leave_for_workers(asio::awaitable<void> task) {
    if (t_role.worker && t_role.runtime == this) {
        start_detached(io_, std::move(task));
        return false;
    }
    inbox_.push(std::move(task));
    return true;
}

void Runtime::wake_for_inbox() {
    // While every worker is in its polling phase, each looks into the inbox
    // before it sleeps, and a wake-up would only queue behind what they run.
    // Otherwise one is woken, once for however many tasks are left before
    // it looks: the wake-up handler itself does nothing, the woken worker
    // looks into the inbox once it has run it.
    if (polling_workers_.load(std::memory_order_seq_cst) >= worker_count_) return;
    if (inbox_wake_posted_.exchange(true, std::memory_order_seq_cst)) return;
    asio::post(io_, asio::bind_allocator(WakeUpAllocator<void>(wake_up_room_), [this] {
                   inbox_wake_posted_.store(false, std::memory_order_seq_cst);
               }));
}

std::exception_ptr Runtime::drive_here(asio::awaitable<void> op, BlockInterrupt* interrupt) {
    if (t_role.worker)
        throw std::logic_error("cannot block on an operation from a worker thread of the runtime");
    if (t_role.blocking)
        throw std::logic_error("cannot block on an operation from inside another blocking call");

    if (interrupt != nullptr) return drive_interruptible(std::move(op), *interrupt);

    asio::io_context& ctx = t_caller.get();
    RoleScope role(this);
    BlockingCallPresence present;

    bool done = false;
    std::exception_ptr failure;
    std::exception_ptr stray;
    {
        // Without it, run_one() would return at once whenever the operation
        // waits on something that keeps no work count here.
        auto hold = asio::make_work_guard(ctx);
        ctx.restart();
        asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e) {
            failure = std::move(e);
            done = true;
        });
        // The operation refers to this frame until it completes, so the loop
        // cannot be left early, not even for a failing handler of something
        // else that shares the context.
        while (!done) {
            try {
                // A thread that finished its share of an earlier call's work
                // may stop the context just after the restart above; with the
                // hold in place that stop means nothing.
                if (ctx.stopped()) ctx.restart();
                if (caller_poll_before_sleep(ctx)) continue;
                ctx.run_one();
            } catch (...) {
                if (!stray) stray = std::current_exception();
            }
        }
    }
    // Completions that arrived with the last step (a released lock passed
    // on, a dropped item) run now rather than at this thread's next call.
    try {
        ctx.poll();
    } catch (...) {
        if (!stray) stray = std::current_exception();
    }
    return failure ? failure : stray;
}

std::exception_ptr Runtime::drive_interruptible(asio::awaitable<void> op, BlockInterrupt& interrupt) {
    CallerNode& node = t_caller.node();
    asio::io_context& ctx = node.ctx;
    RoleScope role(this);
    BlockingCallPresence present;

    auto drive = std::make_shared<InterruptibleDrive>();
    std::exception_ptr stray;
    bool given_up = false;
    {
        auto hold = asio::make_work_guard(ctx);
        ctx.restart();
        detail::InterruptCellScope armed(&drive->cell);
        asio::co_spawn(ctx, std::move(op),
                       asio::bind_cancellation_slot(node.cancel.slot(), [drive](std::exception_ptr e) {
                           drive->failure = std::move(e);
                           drive->done = true;
                       }));
        // The thread sleeps in the context between the operation's steps,
        // but wakes every poll period to ask whether to give up.
        auto next_ask = Clock::now() + kInterruptPollPeriod;
        while (!drive->done) {
            run_until(ctx, *drive, next_ask, stray);
            if (drive->done) break;
            next_ask = Clock::now() + kInterruptPollPeriod;
            bool give_up = false;
            try {
                give_up = interrupt.interrupted();
            } catch (...) {
                if (!stray) stray = std::current_exception();
            }
            if (give_up) {
                given_up = true;
                // The context went with the operation: nothing more to do here.
                if (!settle_given_up(*this, node, drive)) throw BlockInterrupted{};
                break;
            }
        }
    }
    try {
        ctx.poll();
    } catch (...) {
        if (!stray) stray = std::current_exception();
    }
    if (given_up) throw BlockInterrupted{};
    return drive->failure ? drive->failure : stray;
}

// --- the runtime table ---

std::unique_ptr<Runtime> build_runtime() { return std::make_unique<Runtime>(worker_threads_from_env()); }

Runtime& runtime_here() {
    Runtime* current = Runtime::current();
    return current != nullptr ? *current : shared_runtime();
}

Runtime* built_runtime() noexcept {
    const std::uint32_t pid = current_pid();
    ForkSafeGuard guard(g_table_lock);
    if (g_primary_pid.load(std::memory_order_acquire) == pid) return g_primary;
    if (g_child.runtime != nullptr && g_child.pid == pid) return g_child.runtime;
    return nullptr;
}

Runtime& shared_runtime() {
    const std::uint32_t pid = current_pid();
    if (pid == g_primary_pid.load(std::memory_order_acquire)) return *g_primary;
    return runtime_for_pid(pid);
}

Runtime& runtime_for_pid(std::uint32_t pid) {
    ForkSafeGuard guard(g_table_lock);

    const std::uint32_t primary = g_primary_pid.load(std::memory_order_acquire);
    if (primary == 0) {
        // Nothing is recorded unless the build succeeds, so a failed first
        // build is tried again at the next use.
        g_primary = build_runtime().release();
        g_primary_pid.store(pid, std::memory_order_release);
        arm_exit_stop();
        return *g_primary;
    }
    if (primary == pid) return *g_primary;  // another thread built it meanwhile

    // A forked process: the primary runtime's threads stayed in the parent.
    if (g_child_failed)
        throw std::runtime_error("no runtime: an earlier runtime build failed in a forked process");
    if (g_child.runtime != nullptr && g_child.pid == pid) return *g_child.runtime;
    try {
        Runtime* fresh = build_runtime().release();
        g_child = ChildRecord{pid, fresh};
        arm_exit_stop();
        return *fresh;
    } catch (...) {
        g_child_failed = true;
        throw;
    }
}

}  // namespace zun::core
