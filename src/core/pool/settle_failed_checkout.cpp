#include "core/pool/settle_failed_checkout.hpp"

#include "core/runtime/block_interrupt.hpp"
#include "wire/channel/await_ready.hpp"

namespace zun::core {

namespace {

// Discards the checkout unless the wait came to its end: a wait left by an
// exception (a cancelled operation unwinding) tells nothing of the status.
class DiscardUnlessSettled {
public:
    explicit DiscardUnlessSettled(PooledClient& checkout) noexcept : checkout_(checkout) {}
    DiscardUnlessSettled(const DiscardUnlessSettled&) = delete;
    DiscardUnlessSettled& operator=(const DiscardUnlessSettled&) = delete;
    ~DiscardUnlessSettled() {
        if (!settled_) checkout_.discard();
    }

    void settled() noexcept { settled_ = true; }

private:
    PooledClient& checkout_;
    bool settled_ = false;
};

}  // namespace

boost::asio::awaitable<void> settle_failed_checkout(PooledClient& checkout) {
    if (!checkout || checkout.client().is_closed() || unwinding_interrupted_call()) co_return;
    DiscardUnlessSettled guard(checkout);
    if (co_await wire::await_ready(checkout.client())) guard.settled();
}

}  // namespace zun::core
