#include "core/operations/cancel_cell.hpp"

#include "core/runtime/runtime.hpp"
#include "wire/connect/cancel_query.hpp"

#include <utility>

namespace zun::core {

std::optional<CancelHook> CancelCell::mark_cancelled() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    std::optional<CancelHook> hook = std::move(hook_);
    hook_.reset();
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

bool install_cancel_hook(CancelCell& cell, std::shared_ptr<const wire::CancelToken> token, wire::TlsConnector tls) {
    // A hook replaced or refused here is destroyed after the lock is gone:
    // releasing a TLS configuration is no work to do under it.
    std::optional<CancelHook> dropped;
    {
        std::lock_guard lock(cell.mutex_);
        if (cell.cancelled_) return true;
        dropped = std::exchange(cell.hook_, CancelHook(std::move(token), std::move(tls)));
    }
    return false;
}

void clear_cancel_hook(CancelCell& cell) {
    std::optional<CancelHook> dropped;
    std::lock_guard lock(cell.mutex_);
    dropped.swap(cell.hook_);
}

void fire_cancel_hook(CancelHook hook) {
    if (!hook.token_) return;
    shared_runtime().spawn(wire::cancel_request_task(*hook.token_, std::move(hook.tls_)));
}

}  // namespace zun::core
