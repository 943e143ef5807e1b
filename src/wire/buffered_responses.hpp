#pragma once
// The rest of one request's answer, read either straight from its Responses
// or, once read_to_end() has run, from memory.
//
// A reader that must send further requests on the same connection before it
// has taken its own answer (a one-shot query whose result columns need the
// type lookup) cannot leave that answer in the response channel: once the
// channel is full the connection task stops reading the socket, and the
// further requests' answers, queued behind the unread rows, never arrive.
// Reading the answer into memory first lets the connection go on.

#include "wire/backend_message.hpp"
#include "wire/client.hpp"
#include "wire/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <optional>

namespace zun::wire {

class BufferedResponses {
public:
    explicit BufferedResponses(Responses responses) noexcept : responses_(std::move(responses)) {}
    BufferedResponses(BufferedResponses&&) noexcept = default;
    BufferedResponses& operator=(BufferedResponses&&) noexcept = default;

    // As Responses::next: the held messages first, in order, then whatever
    // the connection still delivers. After read_to_end() has held the whole
    // answer, kind Closed once it is exhausted.
    boost::asio::awaitable<WireResult<backend::Message>> next();

    // Takes every message up to and including the ReadyForQuery that ends
    // the answer, or up to its first error, and holds them; releases the
    // response channel, so the connection discards anything after an error.
    boost::asio::awaitable<void> read_to_end();

private:
    std::optional<Responses> responses_;
    std::deque<WireResult<backend::Message>> held_;
};

}  // namespace zun::wire
