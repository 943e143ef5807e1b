#include "core/pool/pool.hpp"

#include "common/async_waiter.hpp"
#include "common/oneshot.hpp"
#include "core/pool/pending_creation.hpp"
#include "common/forced_unwind.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/seconds_limit.hpp"
#include "wire/errors/io_error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <deque>
#include <exception>
#include <mutex>
#include <tuple>
#include <utility>

namespace zun::core {

namespace asio = boost::asio;

namespace detail {

// One of the pool's max_size places, held by a checkout from the moment it
// is granted. Dropping it frees the place: it goes straight to the oldest
// waiting checkout, or back to the free count.
class Place {
public:
    Place() noexcept = default;
    explicit Place(std::shared_ptr<PoolShared> pool) noexcept : pool_(std::move(pool)) {}
    Place(Place&&) noexcept = default;
    Place& operator=(Place&& other) noexcept {
        if (this != &other) {
            reset();
            pool_ = std::move(other.pool_);
        }
        return *this;
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { reset(); }

    explicit operator bool() const noexcept { return pool_ != nullptr; }

    // The place now belongs to a PooledClient, which frees it through
    // give_back; this object forgets it.
    void hand_over() noexcept { pool_.reset(); }

    inline void reset() noexcept;

private:
    std::shared_ptr<PoolShared> pool_;
};

class PoolShared : public std::enable_shared_from_this<PoolShared> {
public:
    using PlaceWaiter = ::zun::detail::Waiter<::zun::detail::NoPayload, Place>;

    PoolShared(wire::Config config_, std::shared_ptr<ConnectionFactory> factory_, PoolSettings settings_,
               std::vector<RecycleHook> hooks_)
        : config(std::make_shared<const wire::Config>(std::move(config_))),
          factory(std::move(factory_)),
          settings(settings_),
          hooks(std::move(hooks_)),
          free_places(settings_.max_size) {}

    // A free place now, Closed, or nullopt when the caller has to wait.
    std::optional<Result<Place, PoolError>> try_acquire() {
        std::lock_guard lock(mutex);
        if (closed) return PoolError::closed();
        // Free places exist only while nobody waits: a freed place goes to
        // the oldest waiter first. So taking one here overtakes nobody.
        if (free_places == 0) return std::nullopt;
        --free_places;
        return Place(shared_from_this());
    }

    // Waits for a place. Completes with the place, with shut_down once the
    // pool is closed, or with operation_aborted when cancelled. Signature:
    // void(error_code, Place).
    template <class Token>
    auto acquire(Token&& token) {
        using W = PlaceWaiter;
        return asio::async_initiate<Token, W::signature>(
            [self = shared_from_this()](auto handler) {
                using Outcome = W::outcome_type;
                PoolShared& s = *self;
                ::zun::detail::start_wait<W>(
                    std::move(handler), s.mutex, s.waiters, self, {},
                    [&s, &self](::zun::detail::NoPayload&, ::zun::detail::Wakeups&) -> std::optional<Outcome> {
                        if (s.closed) return Outcome(asio::error::shut_down, Place());
                        if (s.free_places == 0) return std::nullopt;
                        --s.free_places;
                        return Outcome(boost::system::error_code(), Place(self));
                    });
            },
            token);
    }

    void release_place() noexcept {
        ::zun::detail::Wakeups wake;
        std::lock_guard lock(mutex);
        if (!closed) {
            if (PlaceWaiter* w = waiters.pop_front()) {
                wake.push(w, boost::system::error_code(), Place(shared_from_this()));
                return;
            }
        }
        ++free_places;
    }

    // The idle connection at the front of the queue, nullptr when none is
    // idle, Closed once the pool is closed.
    Result<std::unique_ptr<PoolConnection>, PoolError> take_idle() {
        std::lock_guard lock(mutex);
        if (closed) return PoolError::closed();
        if (idle.empty()) return std::unique_ptr<PoolConnection>();
        std::unique_ptr<PoolConnection> front = std::move(idle.front());
        idle.pop_front();
        return front;
    }

    // Counts a new connection in, unless the pool was closed meanwhile.
    bool admit() {
        std::lock_guard lock(mutex);
        if (closed) return false;
        ++size;
        return true;
    }

    // Lists a creation about to start, unless the pool is closed, so that
    // a close from now on ends it.
    bool enlist(std::shared_ptr<PendingCreation> creation) {
        std::lock_guard lock(mutex);
        if (closed) return false;
        creating.push_back(std::move(creation));
        return true;
    }

    bool is_closed_now() const {
        std::lock_guard lock(mutex);
        return closed;
    }

    // Takes a creation that is over off the list, unless a close took the
    // whole list already.
    void unlist(const PendingCreation* creation) noexcept {
        std::lock_guard lock(mutex);
        auto found = std::find_if(creating.begin(), creating.end(),
                                  [creation](const auto& listed) { return listed.get() == creation; });
        if (found == creating.end()) return;
        std::swap(*found, creating.back());
        creating.pop_back();
    }

    // Takes a connection out of the count; the caller drops it after the
    // lock is released.
    void forget() noexcept {
        std::lock_guard lock(mutex);
        --size;
    }

    // Whether the hooks, then the reuse check, let `connection` out again.
    bool reusable(const PoolConnection& connection) const {
        for (const RecycleHook& hook : hooks) {
            if (hook(connection.client, connection.metrics)) return false;
        }
        return !connection.client.is_closed();
    }

    const std::shared_ptr<const wire::Config> config;
    const std::shared_ptr<ConnectionFactory> factory;
    const PoolSettings settings;
    const std::vector<RecycleHook> hooks;
    const std::shared_ptr<LeftoverWork> leftovers = std::make_shared<LeftoverWork>();

    mutable std::mutex mutex;
    ::zun::detail::WaiterQueue<PlaceWaiter> waiters;
    std::size_t free_places;
    std::deque<std::unique_ptr<PoolConnection>> idle;
    std::size_t size = 0;  // idle, in use, or being judged by a checkout
    // The connections being opened, in no order; at most max_size.
    std::vector<std::shared_ptr<PendingCreation>> creating;
    bool closed = false;
    std::atomic<std::size_t> waiting{0};
};

void Place::reset() noexcept {
    if (std::shared_ptr<PoolShared> pool = std::move(pool_)) pool->release_place();
}

namespace {

// A connection whose holder left answers unread (a COPY closed or dropped
// early, a request given up at its error, a statement's Close) is handed
// on only once they have been read, its place held until then: whatever
// the next holder sends would otherwise reach the server before the last
// ReadyForQuery has come back, and a transaction-mode pooler hands the
// server session to another client at that ReadyForQuery, dropping the
// next holder's answer on the way. True when the connection is held for
// that; it then comes back by itself, from the runtime.
bool hand_back_once_answered(const std::weak_ptr<PoolShared>& weak,
                             std::unique_ptr<PoolConnection>& connection) noexcept {
    const std::shared_ptr<wire::ClientInner>& inner = connection->client.inner();
    if (!inner || connection->client.is_closed() || inner->answers_read()) return false;
    struct Held {
        std::weak_ptr<PoolShared> pool;
        std::unique_ptr<PoolConnection> connection;
    };
    std::shared_ptr<Held> held;
    try {
        auto executor = shared_runtime().executor();
        held = std::make_shared<Held>();
        held->pool = weak;
        held->connection = std::move(connection);
        // The wake comes on the connection task's own thread, inside its
        // reading (or its end): the hand-back, which may drop the
        // connection and stop that task, runs apart from it.
        const bool waits = held->connection->client.inner()->when_answers_read([held, executor] {
            asio::post(executor, [held] { give_back(held->pool, std::move(held->connection), true); });
        });
        if (waits) return true;
    } catch (...) {
        rethrow_if_forced_unwind();
        // No memory to wait with: the connection goes back as it is.
    }
    if (held && held->connection) connection = std::move(held->connection);
    return false;
}

}  // namespace

namespace {

// A connection the pool lets go: closed now, or, while a CancelRequest for
// it is on its way, once that request is over (ConnectionLease).
void drop_connection(std::unique_ptr<PoolConnection> connection) noexcept {
    if (!connection) return;
    const std::shared_ptr<ConnectionLease> lease = connection->lease;
    try {
        std::shared_ptr<void> held(std::move(connection));
        if (lease->keep_while_cancelling(held)) return;
    } catch (...) {
        rethrow_if_forced_unwind();
        // No memory to keep it with: it closes now.
    }
}

}  // namespace

void give_back(const std::weak_ptr<PoolShared>& weak, std::unique_ptr<PoolConnection> connection,
               bool keep) noexcept {
    std::shared_ptr<PoolShared> pool = weak.lock();
    if (!pool) {
        drop_connection(std::move(connection));
        return;
    }
    if (keep && connection && !pool->is_closed_now() && hand_back_once_answered(weak, connection)) return;
    {
        std::lock_guard lock(pool->mutex);
        if (keep && !pool->closed)
            pool->idle.push_back(std::move(connection));
        else
            --pool->size;
    }
    // After the connection is queued, so that the checkout the place goes
    // to finds it idle.
    pool->release_place();
    // A connection not kept is dropped here, outside the lock.
    drop_connection(std::move(connection));
}

std::optional<wire::TlsConnector> cancel_tls_of(const std::weak_ptr<PoolShared>& weak) {
    std::shared_ptr<PoolShared> pool = weak.lock();
    if (!pool) return std::nullopt;
    const wire::TlsConnector* tls = pool->factory->cancel_tls();
    if (tls == nullptr) return std::nullopt;
    return *tls;
}

}  // namespace detail

namespace {

using detail::Place;
using detail::PoolShared;
using OpenedResult = wire::WireResult<OpenedConnection>;

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

class WaitingCount {
public:
    explicit WaitingCount(std::atomic<std::size_t>& count) noexcept : count_(count) {
        count_.fetch_add(1, std::memory_order_relaxed);
    }
    WaitingCount(const WaitingCount&) = delete;
    WaitingCount& operator=(const WaitingCount&) = delete;
    ~WaitingCount() { count_.fetch_sub(1, std::memory_order_relaxed); }

private:
    std::atomic<std::size_t>& count_;
};

asio::awaitable<Result<Place, PoolError>> acquire_place(std::shared_ptr<PoolShared> pool) {
    if (auto now = pool->try_acquire()) co_return std::move(*now);

    WaitingCount counted(pool->waiting);
    boost::system::error_code ec;
    Place place;
    if (pool->settings.wait_timeout) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, *pool->settings.wait_timeout);
        // A place granted just as the timer fires is dropped with the loser's
        // result, which passes it on to the next waiter.
        auto first = co_await (pool->acquire(as_tuple_awaitable) || timer.async_wait(as_tuple_awaitable));
        if (first.index() == 1) co_return PoolError::wait_timeout();
        std::tie(ec, place) = std::move(std::get<0>(first));
    } else {
        std::tie(ec, place) = co_await pool->acquire(as_tuple_awaitable);
    }
    if (ec == asio::error::shut_down) co_return PoolError::closed();
    if (ec) throw boost::system::system_error(ec);
    co_return std::move(place);
}

// The factory's work, as a task of its own on the runtime: what it opens
// must not belong to the thread that asked for it.
asio::awaitable<void> run_factory(std::shared_ptr<ConnectionFactory> factory,
                                  std::shared_ptr<const wire::Config> config,
                                  std::shared_ptr<PendingCreation> creation, OpenedFor opened_for) {
    // A task destroyed unfinished (its runtime stopped) wakes the checkout
    // all the same.
    struct WithdrawOnExit {
        PendingCreation& creation;
        ~WithdrawOnExit() { creation.withdraw(); }
    } const withdraw_on_exit{*creation};
    std::optional<OpenedResult> result;
    try {
        result.emplace(co_await factory->create(*config, opened_for));
    } catch (const std::exception& failure) {
        result.emplace(wire::Error::io(wire::IoError(wire::IoErrorCategory::Other,
                                                     std::string("connection factory failed: ") + failure.what())));
    }
    // Refused once the checkout stopped waiting or the pool closed; the
    // connection is then dropped here as the pool drops one, its I/O task
    // stopped.
    if (!creation->deliver(*result) && *result) (*result)->driver.stop();
}

// Keeps a creation on the pool's list while its checkout waits for it.
class CreationListing {
public:
    CreationListing(PoolShared& pool, const PendingCreation& creation) noexcept
        : pool_(pool), creation_(creation) {}
    CreationListing(const CreationListing&) = delete;
    CreationListing& operator=(const CreationListing&) = delete;
    ~CreationListing() { pool_.unlist(&creation_); }

private:
    PoolShared& pool_;
    const PendingCreation& creation_;
};

asio::awaitable<Result<std::unique_ptr<PoolConnection>, PoolError>> open_connection(std::shared_ptr<PoolShared> pool,
                                                                                    OpenedFor opened_for) {
    Runtime& runtime = runtime_here();
    auto [sender, receiver] = make_oneshot<OpenedResult>();
    auto creation = std::make_shared<PendingCreation>(std::move(sender));
    if (!pool->enlist(creation)) co_return PoolError::closed();
    const CreationListing listed(*pool, *creation);
    creation->attach(TaskHandle::spawn(asio::make_strand(runtime.executor()),
                                       run_factory(pool->factory, pool->config, creation, opened_for)));

    boost::system::error_code ec;
    std::optional<OpenedResult> opened;
    if (pool->settings.create_timeout) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, *pool->settings.create_timeout);
        auto first = co_await (receiver.receive(as_tuple_awaitable) || timer.async_wait(as_tuple_awaitable));
        if (first.index() == 1) {
            creation->abandon();
            co_return PoolError::create_timeout();
        }
        std::tie(ec, opened) = std::move(std::get<0>(first));
    } else {
        std::tie(ec, opened) = co_await receiver.receive(as_tuple_awaitable);
    }
    if (ec) {
        creation->abandon();
        throw boost::system::system_error(ec);
    }
    // A close abandoned the creation, or its failure came as the pool
    // closed: the checkout fails as every checkout of a closed pool does. A
    // connection opened meanwhile is refused by the checkout's admit().
    if ((!opened || !*opened) && pool->is_closed_now()) co_return PoolError::closed();
    if (!opened) {
        co_return PoolError::backend(wire::Error::io(
            wire::IoError(wire::IoErrorCategory::Other, "the connection factory ended without a result")));
    }
    if (!*opened) co_return PoolError::backend(std::move(*opened).error());
    co_return std::make_unique<PoolConnection>(std::move(*opened).value(), Clock::now(), pool->leftovers);
}

}  // namespace

PoolSettings driver_pool_settings(std::uint64_t pool_size, std::optional<double> pool_wait_timeout,
                                  std::optional<double> connect_timeout, bool with_credential_provider) {
    PoolSettings settings;
    settings.max_size = static_cast<std::size_t>(pool_size);
    settings.wait_timeout = seconds_limit(pool_wait_timeout);
    if (with_credential_provider) {
        // A connect_timeout too large for the clock leaves no limit, which
        // is what such a value means in practice.
        const bool given = connect_timeout && *connect_timeout > 0.0;
        settings.create_timeout = given ? seconds_limit(connect_timeout)
                                        : std::optional<std::chrono::nanoseconds>(kProviderCreateTimeout);
    }
    return settings;
}

std::uint64_t warm_up_count(std::optional<std::uint64_t> pool_min_size, std::uint64_t pool_size) noexcept {
    return std::min(pool_min_size.value_or(kDefaultPoolMinSize), pool_size);
}

Result<Pool, std::string> Pool::create(wire::Config config, std::shared_ptr<ConnectionFactory> factory,
                                       PoolSettings settings, std::vector<RecycleHook> hooks) {
    assert(factory != nullptr);
    if (settings.max_size == 0 && !settings.wait_timeout) return std::string(kNeverAvailable);
    return Pool(std::make_shared<detail::PoolShared>(std::move(config), std::move(factory), settings,
                                                     std::move(hooks)));
}

asio::awaitable<Result<PooledClient, PoolError>> Pool::get(OpenedFor opened_for) const {
    return checkout(shared_, opened_for);
}

std::optional<PooledClient> Pool::try_get_idle() const {
    const std::shared_ptr<PoolShared>& pool = shared_;
    auto place = pool->try_acquire();
    if (!place || !*place) return std::nullopt;
    for (;;) {
        auto taken = pool->take_idle();
        if (!taken) return std::nullopt;
        std::unique_ptr<PoolConnection> connection = std::move(taken).value();
        if (!connection) return std::nullopt;
        if (!pool->reusable(*connection)) {
            pool->forget();
            continue;  // the connection is dropped here, outside the lock
        }
        connection->metrics.last_reused = Clock::now();
        ++connection->metrics.reuse_count;
        (*place)->hand_over();
        return PooledClient(pool, std::move(connection));
    }
}

asio::awaitable<Result<PooledClient, PoolError>> Pool::checkout(std::shared_ptr<detail::PoolShared> pool,
                                                                OpenedFor opened_for) {
    auto place = co_await acquire_place(pool);
    if (!place) co_return std::move(place).error();

    for (;;) {
        auto taken = pool->take_idle();
        if (!taken) co_return std::move(taken).error();
        std::unique_ptr<PoolConnection> connection = std::move(taken).value();
        if (!connection) break;
        if (!pool->reusable(*connection)) {
            pool->forget();
            continue;  // the connection is dropped here, outside the lock
        }
        connection->metrics.last_reused = Clock::now();
        ++connection->metrics.reuse_count;
        place->hand_over();
        co_return PooledClient(pool, std::move(connection));
    }

    auto opened = co_await open_connection(pool, opened_for);
    if (!opened) co_return std::move(opened).error();
    // Opened while the pool was being closed: no new connection joins it.
    if (!pool->admit()) co_return PoolError::closed();
    pool->leftovers->admit((*opened)->lease);
    place->hand_over();
    co_return PooledClient(pool, std::move(opened).value());
}

void Pool::close() const noexcept {
    PoolShared& pool = *shared_;
    std::vector<std::shared_ptr<PendingCreation>> creating;
    {
        std::deque<std::unique_ptr<PoolConnection>> dropped;  // outlives the lock
        ::zun::detail::Wakeups wake;
        std::lock_guard lock(pool.mutex);
        if (pool.closed) return;
        pool.closed = true;
        dropped.swap(pool.idle);
        pool.size -= dropped.size();
        creating.swap(pool.creating);
        while (PoolShared::PlaceWaiter* w = pool.waiters.pop_front())
            wake.push(w, boost::system::error_code(asio::error::shut_down), Place());
    }
    // Outside the lock, which each checkout woken here takes on its way out.
    for (const auto& creation : creating) creation->abandon();
}

bool Pool::is_closed() const noexcept { return shared_->is_closed_now(); }

std::vector<TaskHandle> Pool::end_given_up() const { return shared_->leftovers->end(LeftoverWork::Scope::GivenUp); }

bool Pool::cancelling() const noexcept { return shared_->leftovers->cancelling(); }

void Pool::end_all_after(std::chrono::nanoseconds bound) const { shared_->leftovers->end_all_after(bound); }

const wire::TlsConnector* Pool::cancel_tls() const noexcept { return shared_->factory->cancel_tls(); }

PoolStatus Pool::status() const noexcept {
    std::lock_guard lock(shared_->mutex);
    return PoolStatus{shared_->settings.max_size, shared_->size, shared_->idle.size(),
                      shared_->waiting.load(std::memory_order_relaxed)};
}

asio::awaitable<void> warm_pool_task(Pool pool) {
    // The checkout goes back to the idle queue as soon as it is made.
    (void)co_await pool.get(OpenedFor::warm_up);
}

asio::awaitable<void> warm_pool(Pool pool, std::size_t count) {
    Runtime& runtime = runtime_here();
    std::vector<OneshotReceiver<bool>> finished;
    finished.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto [sender, receiver] = make_oneshot<bool>();
        runtime.spawn([pool, sender = std::move(sender)]() mutable -> asio::awaitable<void> {
            co_await warm_pool_task(pool);
            sender.send(true);
        });
        finished.push_back(std::move(receiver));
    }
    // A task that failed dropped its sender: its receiver ends all the same.
    for (OneshotReceiver<bool>& done : finished) (void)co_await done.receive(as_tuple_awaitable);
}

void spawn_warm_pool(Runtime& runtime, Pool pool, std::size_t count) {
    if (count == 0) return;
    runtime.spawn(warm_pool(std::move(pool), count));
}

}  // namespace zun::core
