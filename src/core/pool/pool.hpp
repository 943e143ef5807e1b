#pragma once
// The pool of server connections of one driver.
//
// At most `max_size` connections exist at once, in use or idle. A checkout
// first waits for a free place (first come, first served; within the wait
// limit when there is one), then takes idle connections from the front of
// the queue, dropping each one that fails a recycle check or whose I/O task
// has ended, until one passes; with none idle it opens a new one through the
// connection factory (within the creation limit when there is one). A
// returned connection goes to the back of the queue, so the connection that
// has been idle longest is reused first.
//
// Every operation may come from any thread. The bookkeeping sits under one
// short mutex that is never held across a wait or while a connection is
// dropped; waiting checkouts are woken on their own executors.

#include "common/result.hpp"
#include "core/pool/connection_factory.hpp"
#include "core/pool/pool_error.hpp"
#include "core/pool/pooled_client.hpp"
#include "core/pool/pre_recycle.hpp"
#include "core/runtime/runtime.hpp"
#include "wire/config/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zun::core {

inline constexpr std::uint64_t kDefaultPoolSize = 100;
inline constexpr std::uint64_t kDefaultPoolMinSize = 4;
// The creation limit of a pool whose factory calls a credential provider,
// when no connect_timeout says otherwise.
inline constexpr std::chrono::seconds kProviderCreateTimeout{30};

struct PoolSettings {
    std::size_t max_size = kDefaultPoolSize;
    // How long a checkout may wait for a free place; none: without limit.
    std::optional<std::chrono::nanoseconds> wait_timeout;
    // How long opening one new connection may take; none: without limit.
    std::optional<std::chrono::nanoseconds> create_timeout;
};

// The settings of a driver's pool: the wait limit from pool_wait_timeout when
// above 0; a creation limit only with a credential provider, connect_timeout
// when above 0, else kProviderCreateTimeout.
PoolSettings driver_pool_settings(std::uint64_t pool_size, std::optional<double> pool_wait_timeout,
                                  std::optional<double> connect_timeout, bool with_credential_provider);

// How many connections a new driver opens in the background:
// min(pool_min_size, or kDefaultPoolMinSize when not given, pool_size).
std::uint64_t warm_up_count(std::optional<std::uint64_t> pool_min_size, std::uint64_t pool_size) noexcept;

struct PoolStatus {
    std::size_t max_size = 0;
    std::size_t size = 0;       // connections that exist, in use or idle
    std::size_t available = 0;  // idle connections
    std::size_t waiting = 0;    // checkouts waiting for a free place
};

// A shared handle; copies refer to the same pool, which lives as long as a
// handle does (checkouts hold only a weak link). When the last handle goes,
// the idle connections are dropped.
class Pool {
public:
    // The text of the refusal below.
    static constexpr const char* kNeverAvailable =
        "pool_size is 0 and no pool_wait_timeout is set: every checkout would wait for ever";

    // `factory` must not be null; `config` is what it receives at every
    // connect; `hooks` run in order on every idle connection about to be
    // reused. A pool of size 0 without a wait limit could never hand out a
    // connection and every checkout would hang, uninterruptibly: it is
    // refused with kNeverAvailable.
    static Result<Pool, std::string> create(wire::Config config, std::shared_ptr<ConnectionFactory> factory,
                                            PoolSettings settings, std::vector<RecycleHook> hooks);

    // One checkout, or the pool's failure: WaitTimeout, CreateTimeout,
    // Backend (the factory's error) or Closed. New connections are opened on
    // the runtime of the calling thread (Runtime::current()), else on the
    // process runtime. A checkout whose wait is cancelled through asio
    // throws system_error(operation_aborted). A connection it opens is
    // opened for `opened_for`.
    boost::asio::awaitable<Result<PooledClient, PoolError>> get(OpenedFor opened_for = OpenedFor::caller) const;

    // A checkout of an idle connection that passes its recycle checks, taken
    // at once without waiting, or nullopt when get() would have to wait (no
    // free place, nobody idle, so a connection would be opened) or would
    // fail. Overtakes nobody: free places exist only while nobody waits.
    std::optional<PooledClient> try_get_idle() const;

    // No checkout succeeds from now on; waiting checkouts fail with Closed,
    // idle connections are dropped at once, connections in use when they
    // come back. Every connection still being opened is given up at once:
    // its socket closes and the checkout waiting for it fails with Closed.
    // Closing again does nothing.
    void close() const noexcept;
    bool is_closed() const noexcept;

    // For a closed pool at the end of its close's bound (see
    // leftover_work.hpp): stops the I/O task of every connection whose
    // current checkout was given up, and every CancelRequest still on its
    // way, and from now on ends at once a checkout given up later. Returns
    // the tasks it stopped.
    std::vector<TaskHandle> end_given_up() const;
    // Whether a CancelRequest for one of its connections is on its way.
    bool cancelling() const noexcept;
    // For a pool nothing can wait on any more (its driver dropped): after
    // `bound`, stops the I/O task of every connection still in use and every
    // CancelRequest still on its way, from a task that holds neither the
    // pool nor its connections. Never waits; throws when that task cannot
    // be started.
    void end_all_after(std::chrono::nanoseconds bound) const;

    PoolStatus status() const noexcept;

    // The factory's cancel_tls(); valid while this handle lives.
    const wire::TlsConnector* cancel_tls() const noexcept;

private:
    explicit Pool(std::shared_ptr<detail::PoolShared> shared) noexcept : shared_(std::move(shared)) {}

    // The coroutine behind get(): it owns its pool reference, so the handle
    // get() was called on may go before the checkout is done.
    static boost::asio::awaitable<Result<PooledClient, PoolError>> checkout(
        std::shared_ptr<detail::PoolShared> pool, OpenedFor opened_for);

    std::shared_ptr<detail::PoolShared> shared_;
};

// One checkout, dropped at once, so that the connection it opened lands in
// the idle queue. A failed checkout is ignored.
boost::asio::awaitable<void> warm_pool_task(Pool pool);

// Runs `count` warm_pool_tasks at once on the runtime this runs on and
// waits for them in turn; their outcomes, failures included, are ignored.
boost::asio::awaitable<void> warm_pool(Pool pool, std::size_t count);

// Starts warm_pool on `runtime` as a detached task that nobody waits for;
// nothing for a count of 0.
void spawn_warm_pool(Runtime& runtime, Pool pool, std::size_t count);

}  // namespace zun::core
