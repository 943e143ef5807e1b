#pragma once
// A statement on a connection its operation already holds (a checkout of
// its own past the statement's start, a pin, an open COPY), armed for the
// cancel of the interruptible blocking call this thread runs, if any (see
// block_interrupt.hpp). While armed, giving the call up sends the
// CancelRequest for that connection's backend; afterwards given_up() tells
// the operation that its connection must serve no one else, since the
// statement may still be running there and the CancelRequest may land late,
// on whatever runs next. Outside an interruptible call it does nothing.

#include "core/runtime/cancel_cell.hpp"
#include "core/runtime/block_interrupt.hpp"
#include "core/pool/pooled_client.hpp"
#include "wire/connect/cancel_token.hpp"
#include "wire/connect/tls_connector.hpp"

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zun::core {

// What a CancelRequest for one connection needs, kept by whoever may arm it
// later without holding the connection itself (an open COPY on a pin).
struct CancelTarget {
    std::shared_ptr<const wire::CancelToken> token;
    // Nullopt when the pool sends no CancelRequest.
    std::optional<wire::TlsConnector> tls;
    // Hands the CancelRequest's task to the connection's pool, whose close
    // ends it.
    GiveUpTicket ticket;
    StatementStart start = StatementStart::next_request;
};

CancelTarget cancel_target_of(const PooledClient& checkout);

class InterruptArm {
public:
    // `make_target()` gives the connection's CancelTarget; called only
    // inside an interruptible call, so that other calls pay nothing.
    template <class MakeTarget>
        requires std::is_invocable_r_v<CancelTarget, MakeTarget&>
    explicit InterruptArm(MakeTarget&& make_target) : cell_(interrupt_cancel_cell()) {
        if (cell_ != nullptr) arm(make_target());
    }
    explicit InterruptArm(const PooledClient& checkout)
        : InterruptArm([&checkout] { return cancel_target_of(checkout); }) {}
    InterruptArm(const InterruptArm&) = delete;
    InterruptArm& operator=(const InterruptArm&) = delete;
    // Disarms without firing.
    ~InterruptArm();

    // True once the call this operation runs for was given up (while armed,
    // or before: then nothing was armed). Its CancelRequest, if any, has
    // gone out or is on its way.
    bool given_up() const;

private:
    void arm(CancelTarget target);

    CancelCell* cell_;
};

// An InterruptArm that runs `on_given_up` when it goes (at the end of its
// scope, or while the given-up operation unwinds) for a call given up while
// it was in place: where the operation ends what holds the connection.
template <class OnGivenUp>
class InterruptScope;

template <class Source, class OnGivenUp>
InterruptScope(Source&&, OnGivenUp) -> InterruptScope<OnGivenUp>;

template <class OnGivenUp>
class InterruptScope {
public:
    template <class Source>
    InterruptScope(Source&& source, OnGivenUp on_given_up)
        : arm_(std::forward<Source>(source)), on_given_up_(std::move(on_given_up)) {}
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
    ~InterruptScope() {
        if (arm_.given_up()) on_given_up_();
    }

    bool given_up() const { return arm_.given_up(); }

private:
    InterruptArm arm_;
    OnGivenUp on_given_up_;
};

}  // namespace zun::core
