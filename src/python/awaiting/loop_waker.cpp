#include "python/awaiting/loop_waker.hpp"

#include "core/runtime/runtime.hpp"
#include "core/runtime/spin_poll.hpp"
#include "python/capi/entry_guard.hpp"
#include "python/conversions/cached_py_object.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <new>
#include <utility>

namespace zun::py {

namespace {

// The wakers of this process's loops. Read and written only with the
// interpreter lock held. A loop is known by a weak reference, so a waker
// never keeps its loop alive, and a loop that died (whose address a new loop
// may now have) is told apart by its dead reference.
struct Entry {
    PyRef loop_weak;
    std::shared_ptr<LoopWaker> waker;
};

struct Registry {
    std::uint32_t pid = 0;
    std::vector<Entry> entries;
};

Registry* registry = nullptr;

Registry& registry_of_this_process() {
    const std::uint32_t pid = core::current_pid();
    if (registry == nullptr || registry->pid != pid) {
        // A forked child inherits the parent's wakers as memory only: their
        // locks may have been held by a parent thread at the fork, and their
        // eventfds are shared with the parent. Left untouched, on purpose.
        registry = new Registry{pid, {}};
    }
    return *registry;
}

// The object `weak` refers to, compared by identity only: no reference is
// kept. Nothing (nullptr) once it has died.
PyObject* referent(const PyRef& weak) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* target = nullptr;
    if (PyWeakref_GetRef(weak.get(), &target) < 0) PyErr_Clear();
    Py_XDECREF(target);
    return target;
#else
    PyObject* target = PyWeakref_GetObject(weak.get());
    return target == Py_None ? nullptr : target;
#endif
}

bool is_alive_as(const PyRef& weak, PyObject* loop) { return referent(weak) == loop; }

// loop.is_closed(); a loop that cannot say counts as open.
bool is_closed_loop(PyObject* loop) {
    PyRef name = PyRef::steal(PyUnicode_FromString("is_closed"));
    if (!name) {
        PyErr_Clear();
        return false;
    }
    PyObject* args[] = {loop};
    PyRef result =
        PyRef::steal(PyObject_VectorcallMethod(name.get(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    const int closed = result ? PyObject_IsTrue(result.get()) : -1;
    if (closed < 0) PyErr_Clear();
    return closed == 1;
}

// The callables handed to the loop (drain, poll): the self of each is a
// capsule holding a weak link to the waker.
constexpr const char* kCapsuleName = "zun.loop_waker";

void destroy_capsule(PyObject* capsule) {
    delete static_cast<std::weak_ptr<LoopWaker>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// The loop's reader (the drain callable handed to add_reader) is let go
// when the loop is closed (its selector goes) or dies, and from then on
// nothing drains the waker: it is retired there, so that the outcomes
// still posted to it (statements nobody awaits, which run on after the
// loop's end) are let go as they come, not kept for a drain that never
// comes. The retiring drops awaitables, whose finalisers may run Python
// code: an exception in flight is kept aside meanwhile.
void retire_with_reader(PyObject* capsule) {
    std::unique_ptr<std::weak_ptr<LoopWaker>> weak(
        static_cast<std::weak_ptr<LoopWaker>*>(PyCapsule_GetPointer(capsule, kCapsuleName)));
    std::shared_ptr<LoopWaker> waker = weak ? weak->lock() : nullptr;
    if (!waker) return;
    // Called by the interpreter, not through an entry: counted as one, so
    // that what the retiring drops is released here rather than queued.
    EntryScope scope;
    PyRef saved = PyRef::steal(PyErr_GetRaisedException());
    waker->retire();
    waker.reset();
    PyErr_SetRaisedException(saved.release());
}

// The callables' entry: `Step` run on the waker, if it still exists.
template <bool (LoopWaker::*Step)()>
PyObject* waker_entry(PyObject* capsule, PyObject* /*unused*/) {
    return guarded_entry<PyObject*>(nullptr, [capsule]() -> PyObject* {
        auto* weak = static_cast<std::weak_ptr<LoopWaker>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
        if (weak == nullptr) return nullptr;
        if (std::shared_ptr<LoopWaker> waker = weak->lock(); waker && !((*waker).*Step)()) return nullptr;
        Py_RETURN_NONE;
    });
}

PyMethodDef drain_def = {"_zun_wake_ready", waker_entry<&LoopWaker::drain>, METH_NOARGS, nullptr};
PyMethodDef poll_def = {"_zun_poll_ready", waker_entry<&LoopWaker::poll>, METH_NOARGS, nullptr};

// A callable for the loop that runs `def` on the waker, which it holds
// weakly; `destroy` ends the capsule behind it.
PyRef waker_callable(const std::shared_ptr<LoopWaker>& waker, PyMethodDef* def,
                     PyCapsule_Destructor destroy = destroy_capsule) {
    auto* weak = new std::weak_ptr<LoopWaker>(waker);
    PyRef capsule = PyRef::steal(PyCapsule_New(weak, kCapsuleName, destroy));
    if (!capsule) {
        delete weak;
        return {};
    }
    return PyRef::steal(PyCFunction_New(def, capsule.get()));
}

PyRef drain_callable(const std::shared_ptr<LoopWaker>& waker) { return waker_callable(waker, &drain_def); }

PyRef reader_callable(const std::shared_ptr<LoopWaker>& waker) {
    return waker_callable(waker, &drain_def, retire_with_reader);
}

// The right to poll, held by at most one loop of the process at a time:
// loops that each poll for their one statement would burn a core apiece,
// though their threads take turns on the interpreter lock. A turn ends with
// its holder's polling, or at the latest kTurnGrace past the holder's
// deadline: a loop stopped or closed before its poll ran again never gives
// it back, and a loop busy that long with other callbacks is not polling.
// A turn of another process (taken before a fork) is no turn. Used under
// the interpreter lock only; the holder is compared, never followed.
constexpr std::chrono::milliseconds kTurnGrace{100};

struct PollTurn {
    const LoopWaker* holder = nullptr;
    std::uint32_t pid = 0;
    std::chrono::steady_clock::time_point ends{};
};

constinit PollTurn poll_turn;

bool holds_turn(const LoopWaker* waker) {
    return poll_turn.holder == waker && poll_turn.pid == core::current_pid();
}

// Takes the turn for `waker` until `until`, or extends it; false while
// another loop holds it.
bool take_turn(const LoopWaker* waker, std::chrono::steady_clock::time_point now,
               std::chrono::steady_clock::time_point until) {
    const std::uint32_t pid = core::current_pid();
    const bool free = poll_turn.holder == nullptr || poll_turn.pid != pid || now >= poll_turn.ends;
    if (!free && poll_turn.holder != waker) return false;
    poll_turn = PollTurn{waker, pid, until + kTurnGrace};
    return true;
}

void give_back_turn(const LoopWaker* waker) {
    if (holds_turn(waker)) poll_turn = PollTurn{};
}

// Whether the loops of this process run in several threads at once. A
// statement alone on its loop takes the loop's quick road (its request sent
// from the loop's thread, its rows handed over early, the loop polling) only
// while no other thread has started an awaited statement for kSharedWindow:
// then the loop's thread has nothing else to do until the answer comes. With
// loops in several threads, the interpreter lock is what they share: each
// system call, piece of early rows and poll made under it is time the other
// loops wait for it, where a worker would have made the call beside them,
// and a loop whose statement is the only one in flight just then is the one
// whose neighbours are converting their results. A statement counts where
// it starts (InFlight), under the interpreter lock; the threads are told
// apart by the address of a thread-local, loops that follow each other on
// one thread are one thread, and a forked child (one thread) starts afresh.
constexpr std::chrono::milliseconds kSharedWindow{10};
constexpr std::chrono::milliseconds kSharedWindowStep{1};

thread_local const char starting_thread_tag = 0;

// The thread that started the last awaited statement, and when (steady
// clock, nanoseconds); under the lock.
const void* last_starting_thread = nullptr;
std::int64_t last_start_ns = 0;

// Until when (steady clock, nanoseconds) the loops count as shared: the
// last start on a thread, other than the next to start one, plus the
// window. Read by any thread. Moved on by at least kSharedWindowStep at a
// time, so that threads that take turns starting statements do not fight
// over its cache line.
std::atomic<std::int64_t> shared_until_ns{0};

std::int64_t steady_now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void note_statement_start() noexcept {
    const void* const thread = &starting_thread_tag;
    const std::int64_t now = steady_now_ns();
    const void* const last = std::exchange(last_starting_thread, thread);
    const std::int64_t last_start = std::exchange(last_start_ns, now);
    if (last == thread || last == nullptr) return;
    const std::int64_t until = last_start + std::chrono::nanoseconds(kSharedWindow).count();
    if (until - shared_until_ns.load(std::memory_order_relaxed) >= std::chrono::nanoseconds(kSharedWindowStep).count())
        shared_until_ns.store(until, std::memory_order_relaxed);
}

bool loops_shared_now() noexcept {
    return steady_now_ns() < shared_until_ns.load(std::memory_order_relaxed);
}

void forget_parent_threads() noexcept {
    last_starting_thread = nullptr;
    last_start_ns = 0;
    shared_until_ns.store(0, std::memory_order_relaxed);
}

[[maybe_unused]] const int fork_reset_registered = pthread_atfork(nullptr, nullptr, forget_parent_threads);

// Polling pays only while the polling thread keeps its core. When every
// core is taken, a loop thread that spins uses up its share of one and is
// preempted, often just as the answer comes (the server's process, woken by
// the request, takes its core), and the statement then waits for a core
// where it would have waited for a wake-up, while the spin took that time
// from the server and the workers: on such a machine one loop ran at half
// the rate of the same loop sleeping. So the thread's involuntary context
// switches are watched, and when they keep coming the loops of the process
// stop polling for a while: kFirstPollPause, twice the last pause for a
// preemption soon after the end of the last (within kPollPauseMemory), up
// to kLongestPollPause. On a machine with cores to spare a spinning thread
// is seldom preempted, and a stray preemption is soon outweighed by the
// stretches that follow. Used under the interpreter lock only.
//
// The count is a system call (getrusage, not in the vDSO), and a statement
// alone on its loop starts and ends a polling period of its own, within a
// budget of 100 µs: a count at each end of each period would cost two such
// calls per statement. It is read instead at the end of a period at most
// once per kSwitchStretch, and judges the stretch of polling since the last
// count on that thread: the periods back to back and the little between
// them. A count older than kLongestSwitchStretch judges nothing (the thread
// did other things meanwhile) and only starts the next stretch.
constexpr int kPreemptedStretchesToPause = 3;
constexpr std::chrono::milliseconds kFirstPollPause{50};
constexpr std::chrono::milliseconds kLongestPollPause{1000};
constexpr std::chrono::milliseconds kPollPauseMemory{2000};
constexpr std::chrono::milliseconds kSwitchStretch{1};
constexpr std::chrono::milliseconds kLongestSwitchStretch{5};

struct PreemptionWatch {
    // Preempted stretches less clean ones, never below zero.
    int score = 0;
    std::chrono::steady_clock::time_point paused_until{};
    std::chrono::steady_clock::duration last_pause{};
};

constinit PreemptionWatch preemption_watch;

// The calling thread's last count, and when it was taken (none yet: the
// epoch).
struct SwitchCount {
    long switches = 0;
    std::chrono::steady_clock::time_point taken{};
};

thread_local constinit SwitchCount last_switch_count;

// The involuntary context switches of the calling thread so far.
long involuntary_switches() noexcept {
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
    return usage.ru_nivcsw;
}

bool polling_paused(std::chrono::steady_clock::time_point now) noexcept {
    return now < preemption_watch.paused_until;
}

void note_polling_stretch(bool preempted, std::chrono::steady_clock::time_point now) noexcept {
    PreemptionWatch& w = preemption_watch;
    if (!preempted) {
        if (w.score > 0) --w.score;
        return;
    }
    if (++w.score < kPreemptedStretchesToPause) return;
    w.score = 0;
    const bool recurs = w.last_pause.count() != 0 && now < w.paused_until + kPollPauseMemory;
    const std::chrono::steady_clock::duration pause =
        recurs ? std::min<std::chrono::steady_clock::duration>(2 * w.last_pause, kLongestPollPause)
               : std::chrono::steady_clock::duration(kFirstPollPause);
    w.last_pause = pause;
    w.paused_until = now + pause;
}

// A polling period of the calling thread ended at `now`: the stretch of
// polling it closes is judged, when one is due.
void note_polling_period_end(std::chrono::steady_clock::time_point now) noexcept {
    SwitchCount& last = last_switch_count;
    const auto age = now - last.taken;
    if (age < kSwitchStretch) return;
    const long switches = involuntary_switches();
    if (age <= kLongestSwitchStretch) note_polling_stretch(switches != last.switches, now);
    last = SwitchCount{switches, now};
}

CachedPyObject call_soon_name([] { return PyUnicode_InternFromString("call_soon"); });

// loop.add_reader(fd, callable); false with the exception set on failure.
bool add_reader(PyObject* loop, int fd, PyObject* callable) {
    PyRef name = PyRef::steal(PyUnicode_FromString("add_reader"));
    PyRef fd_obj = PyRef::steal(PyLong_FromLong(fd));
    if (!name || !fd_obj) return false;
    PyObject* args[] = {loop, fd_obj.get(), callable};
    PyRef result = PyRef::steal(
        PyObject_VectorcallMethod(name.get(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return static_cast<bool>(result);
}

}  // namespace

std::shared_ptr<LoopWaker> LoopWaker::for_loop(PyObject* loop, WakeFn wake) {
    Registry& reg = registry_of_this_process();
    // The loop of the last call is by far the most likely.
    for (auto it = reg.entries.rbegin(); it != reg.entries.rend(); ++it) {
        if (is_alive_as(it->loop_weak, loop)) return it->waker;
    }
    // New loop: forget those that died first (their selectors died with
    // them), and retire those that were closed: outcomes still posted to
    // them would otherwise keep them alive for ever. is_closed() is Python
    // code, which may let another thread into this registry, and retiring
    // drops awaitables: neither runs while the entries are walked, and each
    // loop asked is held by a reference of its own.
    std::vector<std::pair<PyRef, std::shared_ptr<LoopWaker>>> living;
    std::vector<std::shared_ptr<LoopWaker>> gone;
    for (const Entry& e : reg.entries) {
        if (PyObject* known = referent(e.loop_weak))
            living.emplace_back(PyRef::borrow(known), e.waker);
        else
            gone.push_back(e.waker);
    }
    for (auto& [known, waker] : living) {
        if (is_closed_loop(known.get())) gone.push_back(std::move(waker));
    }
    std::erase_if(reg.entries, [&gone](const Entry& e) { return std::ranges::find(gone, e.waker) != gone.end(); });
    for (const std::shared_ptr<LoopWaker>& waker : gone) waker->retire();
    living.clear();
    // Another thread may have registered this loop meanwhile.
    for (auto it = reg.entries.rbegin(); it != reg.entries.rend(); ++it) {
        if (is_alive_as(it->loop_weak, loop)) return it->waker;
    }

    PyRef loop_weak = PyRef::steal(PyWeakref_NewRef(loop, nullptr));
    if (!loop_weak) return nullptr;

    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::shared_ptr<LoopWaker> waker(new LoopWaker(wake, fd));
    if (fd >= 0) {
        PyRef callable = reader_callable(waker);
        if (!callable) return nullptr;
        if (!add_reader(loop, fd, callable.get())) {
            // A loop without a selector (or one that refuses): the fallback.
            if (!PyErr_ExceptionMatches(PyExc_NotImplementedError)) return nullptr;
            PyErr_Clear();
            ::close(std::exchange(waker->event_fd_, -1));
        } else if (core::spinning_pays()) {
            waker->poll_callable_ = waker_callable(waker, &poll_def);
            if (!waker->poll_callable_) return nullptr;
        }
    }
    waker->loop_weak_ = loop_weak.clone();
    reg.entries.push_back(Entry{std::move(loop_weak), waker});
    return waker;
}

LoopWaker::LoopWaker(WakeFn wake, int event_fd) noexcept
    : wake_(wake), event_fd_(event_fd), pid_(core::current_pid()) {}

LoopWaker::~LoopWaker() {
    if (event_fd_ >= 0) ::close(event_fd_);
}

void LoopWaker::post(PyRef awaitable) noexcept { add(Posted{std::move(awaitable), nullptr}); }

void LoopWaker::post_early(PyObject* awaitable) noexcept { add(Posted{PyRef(), awaitable}); }

void LoopWaker::add(Posted posted) noexcept {
    bool signal_now = false;
    {
        std::lock_guard lock(mutex_);
        if (retired_) return;  // a reference is released (queued)
        try {
            ready_.push_back(std::move(posted));
        } catch (const std::bad_alloc&) {
            // The awaitable stays pending; a reference is released (queued).
            // Its early posts go with it: they borrow the awaitable on the
            // strength of this reference, which no longer follows them.
            if (posted.owned) {
                PyObject* const dropped = posted.owned.get();
                std::erase_if(ready_, [dropped](const Posted& p) { return p.early == dropped; });
            }
            return;
        }
        signal_now = !std::exchange(armed_, true);
    }
    if (signal_now) signal();
}

void LoopWaker::signal() noexcept {
    if (event_fd_ >= 0) {
        const std::uint64_t one = 1;
        ssize_t written;
        do {
            written = ::write(event_fd_, &one, sizeof one);
        } while (written < 0 && errno == EINTR);
        return;
    }
    try {
        core::runtime_here().spawn_blocking([self = shared_from_this()] {
            GilAcquire gil;
            PyRef loop = PyRef::borrow(referent(self->loop_weak_));
            PyRef callable = loop ? drain_callable(self) : PyRef();
            PyRef name = PyRef::steal(PyUnicode_FromString("call_soon_threadsafe"));
            PyRef done;
            if (callable && name) {
                PyObject* args[] = {loop.get(), callable.get()};
                done = PyRef::steal(
                    PyObject_VectorcallMethod(name.get(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            }
            PyErr_Clear();
            // A loop that is gone, or closed (it refuses), drains nothing
            // again: retired, as a loop with a reader is at its close.
            if (!done && (!loop || is_closed_loop(loop.get()))) self->retire();
        });
    } catch (const std::exception&) {
        // No thread for the job: disarmed, so that the next post tries again
        // and takes this batch along.
        std::lock_guard lock(mutex_);
        armed_ = false;
    }
}

void LoopWaker::retire() noexcept {
    // A forked child's copy: its batch and its lock are the parent's.
    if (pid_ != core::current_pid()) return;
    std::vector<Posted> abandoned;
    poll_until_ = {};
    give_back_turn(this);
    {
        std::lock_guard lock(mutex_);
        retired_ = true;
        armed_ = false;
        abandoned.swap(ready_);
    }
    // Released here, under the interpreter lock, outside the waker's lock.
}

bool LoopWaker::drain() {
    if (pid_ != core::current_pid()) return true;
    if (event_fd_ >= 0) {
        // Cleared before the batch is taken: a post after the take signals
        // anew and is drained on the next iteration.
        std::uint64_t count;
        (void)!::read(event_fd_, &count, sizeof count);
    }
    // The batch is taken in exchange for storage that has held earlier ones,
    // so that a post only allocates for a batch larger than any before: a
    // post that cannot allocate leaves its awaitable asleep.
    std::vector<Posted> batch = std::move(spare_);
    {
        std::lock_guard lock(mutex_);
        batch.swap(ready_);
        armed_ = false;
    }
    struct KeepStorage {
        std::vector<Posted>& batch;
        std::vector<Posted>& spare;
        ~KeepStorage() {
            batch.clear();
            spare = std::move(batch);
        }
    } keep{batch, spare_};
    bool early = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        early = early || batch[i].early != nullptr;
        const bool woke = wake_(batch[i].get());
        batch[i].owned.reset();
        if (woke) continue;
        // The rest goes first in the next batch, whose drain is signalled
        // now: the loop may well run again (it only stops on the exception
        // if nothing catches it), and their tasks must not miss it.
        bool signal_now = false;
        {
            std::lock_guard lock(mutex_);
            if (!retired_) {
                try {
                    ready_.insert(ready_.begin(), std::make_move_iterator(batch.begin() + i + 1),
                                  std::make_move_iterator(batch.end()));
                } catch (const std::bad_alloc&) {
                    // Those awaitables stay pending, as when a post fails.
                }
                signal_now = !ready_.empty() && !std::exchange(armed_, true);
            }
        }
        if (signal_now) signal();
        return false;
    }
    if (early) keep_polling();
    return true;
}

InFlight::InFlight(std::shared_ptr<LoopWaker> waker) noexcept : waker_(std::move(waker)) {
    note_statement_start();
    if (waker_->in_flight_.fetch_add(1, std::memory_order_relaxed) == 0) waker_->keep_polling();
}

void InFlight::release() noexcept {
    if (waker_) std::exchange(waker_, nullptr)->in_flight_.fetch_sub(1, std::memory_order_relaxed);
}

bool LoopWaker::alone_in_flight() const noexcept {
    return in_flight_.load(std::memory_order_relaxed) == 1 && !loops_shared_now();
}

bool LoopWaker::may_poll() const noexcept {
    return poll_callable_ && alone_in_flight() && core::blocking_calls_now() == 0 && pid_ == core::current_pid() &&
           core::cores_to_spare();
}

void LoopWaker::keep_polling() noexcept {
    if (!may_poll()) return;
    const auto now = std::chrono::steady_clock::now();
    if (polling_paused(now)) return;
    if (!take_turn(this, now, now + core::kSpinBudget)) return;
    poll_until_ = now + core::kSpinBudget;
    schedule_poll();
    if (!poll_scheduled_) give_back_turn(this);
}

void LoopWaker::schedule_poll() noexcept {
    if (poll_scheduled_) return;
    PyRef loop = PyRef::borrow(referent(loop_weak_));
    if (!loop) return;
    PyRef saved = PyRef::steal(PyErr_GetRaisedException());
    PyRef name = call_soon_name.get();
    if (name) {
        PyObject* args[] = {loop.get(), poll_callable_.get()};
        PyRef handle = PyRef::steal(
            PyObject_VectorcallMethod(name.get(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        poll_scheduled_ = static_cast<bool>(handle);
    }
    // A loop that refuses (closed) is not polled.
    PyErr_Clear();
    PyErr_SetRaisedException(saved.release());
}

bool LoopWaker::poll() {
    poll_scheduled_ = false;
    if (pid_ != core::current_pid()) return true;
    bool ready = false;
    {
        std::lock_guard lock(mutex_);
        ready = !ready_.empty();
    }
    const bool drained = !ready || drain();
    const auto now = std::chrono::steady_clock::now();
    if (drained && may_poll() && holds_turn(this) && now < poll_until_ && !polling_paused(now)) schedule_poll();
    if (!poll_scheduled_) {
        give_back_turn(this);
        note_polling_period_end(now);
    }
    return drained;
}

}  // namespace zun::py
