#include "core/pool/pooled_client.hpp"

#include "core/runtime/block_interrupt.hpp"
#include "wire/channel/simple_query.hpp"

#include <utility>

namespace zun::core {

PooledClient& PooledClient::operator=(PooledClient&& other) noexcept {
    if (this != &other) {
        release(true);
        pool_ = std::move(other.pool_);
        connection_ = std::move(other.connection_);
    }
    return *this;
}

void PooledClient::release(bool keep) noexcept {
    if (!connection_) return;
    // An operation given up by its blocking call may leave its statement
    // running on the connection, or a CancelRequest on its way to it.
    if (keep && unwinding_interrupted_call()) keep = false;
    connection_->lease->end_checkout();
    detail::give_back(pool_, std::move(connection_), keep);
    pool_.reset();
}

boost::asio::awaitable<void> release_pinned(PooledClient checkout) {
    if (!checkout) co_return;
    if (checkout.client().is_closed()) {
        checkout.discard();
        co_return;
    }
    switch (checkout.client().ready_status()) {
        case 'I':
            // No block is open: sending ROLLBACK would only earn a warning in
            // the server's log.
            co_return;
        case 'T':
        case 'E': {
            auto rolled_back = co_await checkout.client().simple_query("ROLLBACK");
            if (!rolled_back) checkout.discard();
            co_return;
        }
        default:
            checkout.discard();
            co_return;
    }
}

}  // namespace zun::core
