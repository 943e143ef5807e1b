#include "core/runtime/cancel_cell.hpp"

#include "core/runtime/runtime.hpp"
#include "wire/connect/cancel_query.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iterator>
#include <utility>

namespace zun::core {

std::optional<CancelHook> CancelCell::mark_cancelled() {
    std::optional<CancelHook> hook;
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        hook = std::move(hook_);
        hook_.reset();
        wake = std::move(waker_);
        waker_ = nullptr;
    }
    if (wake) wake();
    return hook;
}

bool CancelCell::is_cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool CancelCell::has_hook() const {
    std::lock_guard lock(mutex_);
    return hook_.has_value();
}

bool install_cancel_hook(CancelCell& cell, std::shared_ptr<const wire::CancelToken> token, wire::TlsConnector tls,
                         std::weak_ptr<const void> statement, std::shared_ptr<CancelGate> gate) {
    // A hook replaced or refused here is destroyed after the lock is gone:
    // releasing a TLS configuration is no work to do under it.
    std::optional<CancelHook> dropped;
    {
        std::lock_guard lock(cell.mutex_);
        if (cell.cancelled_) return true;
        dropped = std::exchange(cell.hook_,
                                CancelHook(std::move(token), std::move(tls), std::move(statement), std::move(gate)));
    }
    return false;
}

void clear_cancel_hook(CancelCell& cell) {
    std::optional<CancelHook> dropped;
    std::lock_guard lock(cell.mutex_);
    dropped.swap(cell.hook_);
}

bool install_cancel_waker(CancelCell& cell, std::function<void()> wake) {
    std::function<void()> dropped;
    std::lock_guard lock(cell.mutex_);
    if (cell.cancelled_) return true;
    dropped = std::exchange(cell.waker_, std::move(wake));
    return false;
}

void clear_cancel_waker(CancelCell& cell) {
    std::function<void()> dropped;
    std::lock_guard lock(cell.mutex_);
    dropped.swap(cell.waker_);
}

void fire_cancel_hook(CancelHook hook) {
    if (!hook.token_ || (hook.gate_ && !hook.gate_->let_cancel_through())) return;
    // The copy of the token is taken here, once a cancel fires.
    auto send = [token = *hook.token_, tls = std::move(hook.tls_)] { return wire::cancel_request_task(token, tls); };
    shared_runtime().spawn(send_while_awaited(std::move(send), std::move(hook.statement_)));
}

std::optional<std::chrono::milliseconds> cancel_resend_delay(unsigned sent) noexcept {
    // Quick at first, for a request that merely overtook its statement;
    // then slower, for a statement that ends only at a later check of the
    // server's. About four seconds in all.
    static constexpr std::chrono::milliseconds kDelays[] = {
        std::chrono::milliseconds(10),  std::chrono::milliseconds(20),  std::chrono::milliseconds(50),
        std::chrono::milliseconds(100), std::chrono::milliseconds(200), std::chrono::milliseconds(500),
        std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
    };
    if (sent == 0 || sent > std::size(kDelays)) return std::nullopt;
    return kDelays[sent - 1];
}

boost::asio::awaitable<void> send_while_awaited(std::function<boost::asio::awaitable<void>()> send,
                                                std::weak_ptr<const void> statement) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (unsigned sent = 1;; ++sent) {
        co_await send();
        const auto delay = cancel_resend_delay(sent);
        if (!delay || statement.expired()) co_return;
        timer.expires_after(*delay);
        auto [waited] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (waited || statement.expired()) co_return;
    }
}

}  // namespace zun::core
