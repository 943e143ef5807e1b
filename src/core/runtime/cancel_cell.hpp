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

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zun::core {

// Where the statement a hook stops stands when the hook is armed.
enum class StatementStart : std::uint8_t {
    // Its request is the next one the connection is handed: the hook is
    // armed right before it goes out, and the CancelRequest waits for its
    // bytes to be written.
    next_request,
    // It runs already (an open COPY, which the server has entered): the
    // CancelRequest goes at once.
    running,
};

// What a CancelRequest for one connection needs. One-shot: firing consumes
// it; dropping it unfired sends nothing. `ticket` tells the connection's
// pool, when the hook fires, that nobody waits for the statement's answer
// any more (see give_up_ticket.hpp).
class CancelHook {
public:
    // The token is shared with the connection's Client: arming a hook for
    // every statement copies no address, and only a fired hook takes a copy.
    // `statement`: the number of the statement's request on the connection
    // (wire::DirectWrite::written), 0 when the request need not wait.
    CancelHook(std::shared_ptr<const wire::CancelToken> token, wire::TlsConnector tls, GiveUpTicket ticket = {},
               std::uint64_t statement = 0) noexcept
        : token_(std::move(token)), tls_(std::move(tls)), ticket_(std::move(ticket)), statement_(statement) {}
    CancelHook(CancelHook&&) noexcept = default;
    CancelHook& operator=(CancelHook&&) noexcept = default;
    CancelHook(const CancelHook&) = delete;
    CancelHook& operator=(const CancelHook&) = delete;

private:
    friend void fire_cancel_hook(CancelHook hook);

    std::shared_ptr<const wire::CancelToken> token_;
    wire::TlsConnector tls_;
    GiveUpTicket ticket_;
    std::uint64_t statement_ = 0;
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
                                    wire::TlsConnector tls, GiveUpTicket ticket, StatementStart start);
    friend void clear_cancel_hook(CancelCell& cell);
    friend bool install_cancel_waker(CancelCell& cell, std::function<void()> wake);
    friend void clear_cancel_waker(CancelCell& cell);

    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::optional<CancelHook> hook_;
    std::function<void()> waker_;
};

// Arms the cell for a statement about to start (or, `start`, running) on
// the connection `token` names (a null token: a hook that sends nothing and
// only gives the checkout `ticket` names up). True when the awaitable was
// cancelled already: nothing is installed and the statement must not start.
bool install_cancel_hook(CancelCell& cell, std::shared_ptr<const wire::CancelToken> token, wire::TlsConnector tls,
                         GiveUpTicket ticket = {}, StatementStart start = StatementStart::next_request);

// Disarms the cell without firing; done before the connection goes back to
// the pool, so that a later cancel cannot reach whatever runs on it next.
void clear_cancel_hook(CancelCell& cell);

// Keeps `wake` for a cancel to run (on the cancelling thread, with no lock
// held; it must not block). True when the cell was cancelled already:
// nothing is kept, and the caller ends its wait itself.
bool install_cancel_waker(CancelCell& cell, std::function<void()> wake);

// Drops the waker unrun, once the wait it would end is over.
void clear_cancel_waker(CancelCell& cell);

// For an operation that sends no CancelRequest (a batch, whose requests are
// all queued at once; a COPY start; the version query): keeps, as the cell's
// waker, the give-up of the checkout `ticket` names, so that a cancel still
// tells the pool that nobody waits for that connection's answer any more.
// True when the cell was cancelled already: the checkout is given up at once.
bool give_up_on_cancel(CancelCell& cell, const GiveUpTicket& ticket);

// Gives the hook's checkout up (its ticket) and sends its CancelRequest,
// once, from a task on the calling process's runtime, and returns at once;
// whether the request got through is never known, and the statement's own
// outcome shows the effect. The task is bounded (see cancel_query.hpp) and
// handed to the connection's pool, whose close ends it.
//
// Sent once. The server drops a CancelRequest that reaches a backend
// waiting for its next command, so the request waits until the statement's
// bytes have been written to the socket (the hook is armed right before its
// request goes out, and a cancel may come in between: the write may still
// wait for the connection's writer). That narrows the window without
// closing it: a backend that has not read those bytes yet (not scheduled,
// or behind a proxy) still drops the request, and the statement runs on.
// A statement that must be prepared first does not start when the cancel
// came during the prepare (see query.hpp). The connection of a cancelled
// statement is never reused, so a request that arrives after the statement
// ended reaches nobody else's work.
void fire_cancel_hook(CancelHook hook);

}  // namespace zun::core
