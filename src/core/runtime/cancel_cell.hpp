#pragma once
// Where an awaitable (on the event-loop thread) and its operation (on a
// runtime worker) meet to stop a running statement. PostgreSQL cancels out
// of band: a CancelRequest naming the backend, sent over a new connection.
// While its statement can be cancelled, the operation keeps in the cell the
// hook that sends that request; the awaitable's cancel sets the flag and
// takes the hook out, then fires it once its lock is released.
//
// The cell's lock is a plain mutex held only for a field update, never while
// calling out: firing a hook (which spawns a task) and installing one never
// wait for each other.

#include "core/runtime/give_up_ticket.hpp"
#include "wire/connect/cancel_token.hpp"
#include "wire/connect/tls_connector.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zun::core {

// What a CancelRequest for one connection needs. One-shot: firing consumes
// it; dropping it unfired sends nothing. `ticket` tells the connection's
// pool, when the hook fires, that nobody waits for the statement's answer
// any more (see give_up_ticket.hpp).
class CancelHook {
public:
    // The token is shared with the connection's Client: arming a hook for
    // every statement copies no address, and only a fired hook takes a copy.
    CancelHook(std::shared_ptr<const wire::CancelToken> token, wire::TlsConnector tls,
               GiveUpTicket ticket = {}) noexcept
        : token_(std::move(token)), tls_(std::move(tls)), ticket_(std::move(ticket)) {}
    CancelHook(CancelHook&&) noexcept = default;
    CancelHook& operator=(CancelHook&&) noexcept = default;
    CancelHook(const CancelHook&) = delete;
    CancelHook& operator=(const CancelHook&) = delete;

private:
    friend void fire_cancel_hook(CancelHook hook);

    std::shared_ptr<const wire::CancelToken> token_;
    wire::TlsConnector tls_;
    GiveUpTicket ticket_;
};

// Shared (std::shared_ptr) by one awaitable and the operation it started.
// Besides the hook, an operation that waits for something other than a
// statement (a credential renewal) may keep a waker in the cell: a cancel
// runs it once, so that the wait ends at once rather than with its cause.
class CancelCell {
public:
    CancelCell() = default;
    CancelCell(const CancelCell&) = delete;
    CancelCell& operator=(const CancelCell&) = delete;

    // The awaitable's side of a cancel: sets the flag for good and takes the
    // hook out, so that however often this is called, a hook fires at most
    // once. The caller fires what it got after this returns, with no lock
    // held. A waker is taken out as well and run here, once the cell's lock
    // is released.
    std::optional<CancelHook> mark_cancelled();

    bool is_cancelled() const;
    bool has_hook() const;

private:
    friend bool install_cancel_hook(CancelCell& cell, std::shared_ptr<const wire::CancelToken> token,
                                    wire::TlsConnector tls, GiveUpTicket ticket);
    friend void clear_cancel_hook(CancelCell& cell);
    friend bool install_cancel_waker(CancelCell& cell, std::function<void()> wake);
    friend void clear_cancel_waker(CancelCell& cell);

    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::optional<CancelHook> hook_;
    std::function<void()> waker_;
};

// Arms the cell for a statement about to start on the connection `token`
// names (a null token: a hook that sends nothing and only gives the
// checkout `ticket` names up). True when the awaitable was cancelled
// already: nothing is installed and the statement must not start.
bool install_cancel_hook(CancelCell& cell, std::shared_ptr<const wire::CancelToken> token, wire::TlsConnector tls,
                         GiveUpTicket ticket = {});

// Disarms the cell without firing; done before the connection goes back to
// the pool, so that a later cancel cannot reach whatever runs on it next.
void clear_cancel_hook(CancelCell& cell);

// Keeps `wake` for a cancel to run (on the cancelling thread, with no lock
// held; it must not block). True when the cell was cancelled already:
// nothing is kept, and the caller ends its wait itself.
bool install_cancel_waker(CancelCell& cell, std::function<void()> wake);

// Drops the waker unrun, once the wait it would end is over.
void clear_cancel_waker(CancelCell& cell);

// Gives the hook's checkout up (its ticket) and sends its CancelRequest,
// once, from a task on the calling process's runtime, and returns at once;
// whether the request got through is never known, and the statement's own
// outcome shows the effect. The task is bounded (see cancel_query.hpp) and
// handed to the connection's pool, whose close ends it.
//
// Sent once: the hook is armed right before the statement's request goes
// out, which a request on a new connection (for which the server starts a
// process) does not overtake, and a statement that must be prepared first
// does not start when the cancel came during the prepare (see query.hpp).
// The connection of a cancelled statement is never reused, so a request
// that arrives after the statement ended reaches nobody else's work.
void fire_cancel_hook(CancelHook hook);

}  // namespace zun::core
