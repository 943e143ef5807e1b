#include "core/runtime/cancel_cell.hpp"

#include "core/runtime/runtime.hpp"
#include "wire/channel/direct_write.hpp"
#include "wire/connect/cancel_query.hpp"

#include <boost/asio/strand.hpp>

#include <utility>

namespace zun::core {

namespace {

// The request's task; `in_flight` lives in its frame, so the connection's
// pool learns that the request is over however the frame ends.
boost::asio::awaitable<void> request_in_flight(wire::CancelToken token, wire::TlsConnector tls,
                                               std::uint64_t statement, CancelInFlight in_flight) {
    static_cast<void>(in_flight);
    co_await wire::cancel_request_task(std::move(token), std::move(tls), statement);
}

}  // namespace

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
                         GiveUpTicket ticket, StatementStart start, std::shared_ptr<CancelGate> gate,
                         std::optional<CancelHook>* outer) {
    const std::uint64_t statement = start == StatementStart::next_request && token && token->writes
                                        ? token->writes->last_submitted() + 1
                                        : 0;
    // A hook replaced or refused here is destroyed after the lock is gone:
    // releasing a TLS configuration is no work to do under it.
    std::optional<CancelHook> dropped;
    {
        std::lock_guard lock(cell.mutex_);
        if (cell.cancelled_) return true;
        dropped = std::exchange(cell.hook_, CancelHook(std::move(token), std::move(tls), std::move(ticket), statement,
                                                       start, std::move(gate)));
    }
    if (outer != nullptr) *outer = std::move(dropped);
    return false;
}

void clear_cancel_hook(CancelCell& cell) {
    std::optional<CancelHook> dropped;
    std::lock_guard lock(cell.mutex_);
    dropped.swap(cell.hook_);
}

void restore_cancel_hook(CancelCell& cell, std::optional<CancelHook> outer) {
    std::optional<CancelHook> dropped;
    std::lock_guard lock(cell.mutex_);
    if (cell.cancelled_) {
        dropped = std::move(outer);
        return;
    }
    dropped = std::exchange(cell.hook_, std::move(outer));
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

bool give_up_on_cancel(CancelCell& cell, const GiveUpTicket& ticket) {
    if (!install_cancel_waker(cell, [ticket] { ticket.give_up(); })) return false;
    ticket.give_up();
    return true;
}

void fire_cancel_hook(CancelHook hook) {
    // A gate that refuses leaves the connection, and the checkout its
    // ticket names, to whoever holds them now.
    if (hook.gate_ && !hook.gate_->let_cancel_through()) return;
    hook.ticket_.give_up();
    if (!hook.token_) return;
    Runtime& runtime = shared_runtime();
    // The work to stop is whatever its holder has handed the connection by
    // now: the request waits until all of that is written. Work handed
    // over later (a holder between its lock and its request) still meets
    // a request that came too early; the connection is given up all the
    // same.
    if (hook.start_ == StatementStart::submitted && hook.token_->writes)
        hook.statement_ = hook.token_->writes->last_submitted();
    // The copy of the token is taken here, once a cancel fires.
    GiveUpTicket ticket = hook.ticket_;
    hook.ticket_.track_cancel(TaskHandle::spawn(
        boost::asio::make_strand(runtime.executor()),
        request_in_flight(*hook.token_, std::move(hook.tls_), hook.statement_, CancelInFlight(std::move(ticket)))));
}

}  // namespace zun::core
