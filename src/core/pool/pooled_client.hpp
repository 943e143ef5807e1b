#pragma once
// One checkout of a pool connection. While it lives, the connection and
// one of the pool's places are its own; dropping it puts the connection at
// the back of the idle queue and frees the place, with no check at that
// moment (the recycle checks judge the connection at its next checkout).
// discard() takes the connection out of the pool for good instead.
//
// A checkout holds only a weak link to its pool: one that outlives the pool,
// or comes back after the pool was closed, just drops its connection.

#include "core/pool/pool_connection.hpp"
#include "core/statements/stmt_cache.hpp"
#include "wire/channel/client.hpp"
#include "wire/connect/tls_connector.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace zun::core {

namespace detail {

class PoolShared;

// Defined with the pool. Hands `connection` back to its pool (`keep`) or
// takes it out of the pool's count (discard), and frees the checkout's
// place; the connection is dropped unless the pool keeps it.
void give_back(const std::weak_ptr<PoolShared>& pool, std::unique_ptr<PoolConnection> connection,
               bool keep) noexcept;

// Defined with the pool: its factory's cancel_tls(), copied; nullopt once
// the pool is gone or when its factory sends no CancelRequest.
std::optional<wire::TlsConnector> cancel_tls_of(const std::weak_ptr<PoolShared>& pool);

}  // namespace detail

class PooledClient {
public:
    PooledClient() noexcept = default;
    PooledClient(PooledClient&& other) noexcept = default;
    PooledClient& operator=(PooledClient&& other) noexcept;
    PooledClient(const PooledClient&) = delete;
    PooledClient& operator=(const PooledClient&) = delete;
    ~PooledClient() { release(true); }

    // False for an empty checkout (default, moved from, or discarded).
    explicit operator bool() const noexcept { return connection_ != nullptr; }

    // Only on a non-empty checkout.
    const wire::Client& client() const noexcept { return connection_->client; }
    // The connection's own statement cache; it lives as long as the
    // connection, across checkouts. It is emptied first when the connection
    // has completed a command since its last use that may have made the
    // statements stale (a schema change, DISCARD, DEALLOCATE), whoever sent
    // that command, so that each text is prepared afresh instead of being
    // refused by the server.
    StmtCache& stmt_cache() const {
        StmtCache& cache = connection_->stmt_cache;
        cache.forget_if_invalidated(connection_->client.statement_invalidations());
        return cache;
    }
    const ConnectionMetrics& metrics() const noexcept { return connection_->metrics; }
    // How a CancelRequest for this connection negotiates TLS: its pool's
    // setting; nullopt when there is none to send (see cancel_tls_of).
    std::optional<wire::TlsConnector> cancel_tls() const { return detail::cancel_tls_of(pool_); }

    // Takes the connection out of the pool for good: the pool's size drops
    // by one and the place is freed at once; the connection is dropped (its
    // I/O task stopped). The checkout is empty afterwards.
    void discard() noexcept { release(false); }

    // For whoever may give this checkout's operation up from another
    // thread (see give_up_ticket.hpp); taken by the holder. An empty
    // checkout's gives nothing up.
    GiveUpTicket give_up_ticket() const { return connection_ ? connection_->lease->ticket() : GiveUpTicket{}; }

private:
    friend class Pool;

    PooledClient(std::weak_ptr<detail::PoolShared> pool, std::unique_ptr<PoolConnection> connection) noexcept
        : pool_(std::move(pool)), connection_(std::move(connection)) {
        connection_->lease->begin_checkout();
    }

    void release(bool keep) noexcept;

    std::weak_ptr<detail::PoolShared> pool_;
    std::unique_ptr<PoolConnection> connection_;
};

// Ends a pinned checkout by the server's own account of the connection, not
// by what SQL was sent on it: a connection whose I/O task has ended is
// discarded; one reporting 'I' goes back to the pool with nothing sent; one
// inside a transaction block ('T' or 'E') gets a ROLLBACK and goes back, or
// is discarded when the ROLLBACK fails; any other status is discarded. Never
// fails. An empty checkout is left alone.
boost::asio::awaitable<void> release_pinned(PooledClient checkout);

}  // namespace zun::core
