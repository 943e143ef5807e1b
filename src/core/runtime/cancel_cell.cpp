#include "core/runtime/cancel_cell.hpp"

#include "core/runtime/runtime.hpp"
#include "wire/channel/direct_write.hpp"
#include "wire/connect/cancel_query.hpp"

#include <boost/asio/strand.hpp>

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
                         GiveUpTicket ticket, StatementStart start) {
    const std::uint64_t statement = start == StatementStart::next_request && token && token->writes
                                        ? token->writes->last_submitted() + 1
                                        : 0;
    // A hook replaced or refused here is destroyed after the lock is gone:
    // releasing a TLS configuration is no work to do under it.
    std::optional<CancelHook> dropped;
    {
        std::lock_guard lock(cell.mutex_);
        if (cell.cancelled_) return true;
        dropped =
            std::exchange(cell.hook_, CancelHook(std::move(token), std::move(tls), std::move(ticket), statement));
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

bool give_up_on_cancel(CancelCell& cell, const GiveUpTicket& ticket) {
    if (!install_cancel_waker(cell, [ticket] { ticket.give_up(); })) return false;
    ticket.give_up();
    return true;
}

void fire_cancel_hook(CancelHook hook) {
    hook.ticket_.give_up();
    if (!hook.token_) return;
    Runtime& runtime = shared_runtime();
    // The copy of the token is taken here, once a cancel fires.
    hook.ticket_.track_cancel(TaskHandle::spawn(boost::asio::make_strand(runtime.executor()),
                                                wire::cancel_request_task(*hook.token_, std::move(hook.tls_),
                                                                          hook.statement_)));
}

}  // namespace zun::core
