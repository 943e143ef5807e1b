#pragma once
// What the ends of every channel here share: the handle on the channel's
// state, which lets it go (waking the other end) when it is dropped or
// assigned over, and the start of a wait that parks on one of the state's
// waiter queues until the state can answer it.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>

#include "common/async_waiter.hpp"

namespace zun::detail {

// One end of a channel over `State`. `Derived::release()` tells the state
// that this end is gone; the derived class calls it from its destructor,
// and assigning over an end calls it first.
template <class State, class Derived>
class ChannelEnd {
public:
    ChannelEnd() noexcept = default;
    ChannelEnd(ChannelEnd&&) noexcept = default;
    ChannelEnd& operator=(ChannelEnd&& other) noexcept {
        if (this != &other) {
            static_cast<Derived*>(this)->release();
            state_ = std::move(other.state_);
        }
        return *this;
    }

protected:
    explicit ChannelEnd(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    ~ChannelEnd() = default;

    std::shared_ptr<State> state_;
};

// Starts a wait of kind W (which carries no payload) on the waiter queue
// `queue` of `state`. An empty end completes at once with `without_state`;
// otherwise `poll(state, wake)`, run under the state's mutex, returns the
// outcome when the wait can complete now, and nothing while it must park.
// Completes on the waiter's own executor, never inline.
template <class W, class State, class Token, class Poll>
auto async_wait_on(std::shared_ptr<State> state, WaiterQueue<W> State::*queue,
                   typename W::outcome_type without_state, Poll poll, Token&& token) {
    return boost::asio::async_initiate<Token, typename W::signature>(
        [state = std::move(state), queue, without_state = std::move(without_state),
         poll = std::move(poll)](auto handler) mutable {
            if (!state) {
                post_outcome(std::move(handler), std::move(without_state));
                return;
            }
            State& s = *state;
            start_wait<W>(std::move(handler), s.mutex, s.*queue, state, {},
                          [&s, &poll](NoPayload&, Wakeups& wake) -> std::optional<typename W::outcome_type> {
                              return poll(s, wake);
                          });
        },
        token);
}

}  // namespace zun::detail
