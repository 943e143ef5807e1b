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

#include "wire/connect/cancel_token.hpp"
#include "wire/connect/tls_connector.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zun::core {

// Asked by a fired hook, on the cancelling thread, right before its request
// would go out: a hook armed for a connection its operation does not hold
// (a pin's, while the operation waits its turn for it) may find that the
// connection has left whoever armed it, and must then send nothing. The
// answer is final: a connection it lets a request reach serves nobody
// else afterwards.
class CancelGate {
public:
    virtual bool let_cancel_through() noexcept = 0;

protected:
    CancelGate() = default;
    ~CancelGate() = default;
    CancelGate(const CancelGate&) = default;
    CancelGate& operator=(const CancelGate&) = default;
};

// What a CancelRequest for one connection needs. One-shot: firing consumes
// it; dropping it unfired sends nothing. `statement` lives as long as the
// operation still waits for its statement's answer (see fire_cancel_hook).
class CancelHook {
public:
    // The token is shared with the connection's Client: arming a hook for
    // every statement copies no address, and only a fired hook takes a copy.
    CancelHook(std::shared_ptr<const wire::CancelToken> token, wire::TlsConnector tls,
               std::weak_ptr<const void> statement = {}, std::shared_ptr<CancelGate> gate = {}) noexcept
        : token_(std::move(token)), tls_(std::move(tls)), statement_(std::move(statement)), gate_(std::move(gate)) {}
    CancelHook(CancelHook&&) noexcept = default;
    CancelHook& operator=(CancelHook&&) noexcept = default;
    CancelHook(const CancelHook&) = delete;
    CancelHook& operator=(const CancelHook&) = delete;

private:
    friend void fire_cancel_hook(CancelHook hook);

    std::shared_ptr<const wire::CancelToken> token_;
    wire::TlsConnector tls_;
    std::weak_ptr<const void> statement_;
    std::shared_ptr<CancelGate> gate_;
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
                                    wire::TlsConnector tls, std::weak_ptr<const void> statement,
                                    std::shared_ptr<CancelGate> gate);
    friend void clear_cancel_hook(CancelCell& cell);
    friend bool install_cancel_waker(CancelCell& cell, std::function<void()> wake);
    friend void clear_cancel_waker(CancelCell& cell);

    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::optional<CancelHook> hook_;
    std::function<void()> waker_;
};

// Arms the cell for a statement about to start on the connection `token`
// names; `statement` expires once the operation has the statement's answer;
// `gate`, if any, is asked before the request goes out. True when the
// awaitable was cancelled already: nothing is installed and the statement
// must not start.
bool install_cancel_hook(CancelCell& cell, std::shared_ptr<const wire::CancelToken> token, wire::TlsConnector tls,
                         std::weak_ptr<const void> statement = {}, std::shared_ptr<CancelGate> gate = {});

// Disarms the cell without firing; done before the connection goes back to
// the pool, so that a later cancel cannot reach whatever runs on it next.
void clear_cancel_hook(CancelCell& cell);

// Keeps `wake` for a cancel to run (on the cancelling thread, with no lock
// held; it must not block). True when the cell was cancelled already:
// nothing is kept, and the caller ends its wait itself.
bool install_cancel_waker(CancelCell& cell, std::function<void()> wake);

// Drops the waker unrun, once the wait it would end is over.
void clear_cancel_waker(CancelCell& cell);

// Sends the hook's CancelRequest from a detached task on the calling
// process's runtime and returns at once; whether the request got through is
// never known, and the statement's own outcome shows the effect.
//
// PostgreSQL drops a CancelRequest that reaches a backend waiting for its
// next command, and a request can overtake the statement's own messages on
// their way to the backend. So while the hook's statement is still awaited,
// the task sends the request again after each delay of cancel_resend_delay.
// The connection of a cancelled statement is never reused, so a request
// that arrives after the statement ended reaches nobody else's work.
void fire_cancel_hook(CancelHook hook);

// How long after the `sent`-th CancelRequest (from 1) to send another while
// the statement is still awaited; none: give up.
std::optional<std::chrono::milliseconds> cancel_resend_delay(unsigned sent) noexcept;

// The loop of the task fire_cancel_hook spawns, with the sending apart:
// `send()` once, then again after each delay while `statement` lives.
boost::asio::awaitable<void> send_while_awaited(std::function<boost::asio::awaitable<void>()> send,
                                                std::weak_ptr<const void> statement);

}  // namespace zun::core
