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

#include "wire/protocol/backend_message.hpp"
#include "wire/channel/client.hpp"
#include "wire/errors/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zun::wire {

class BufferedResponses {
public:
    explicit BufferedResponses(Responses responses) noexcept : responses_(std::move(responses)) {}
    BufferedResponses(BufferedResponses&& other) noexcept
        : responses_(std::move(other.responses_)),
          held_(std::move(other.held_)),
          held_next_(std::exchange(other.held_next_, 0)) {}
    BufferedResponses& operator=(BufferedResponses&& other) noexcept {
        responses_ = std::move(other.responses_);
        held_ = std::move(other.held_);
        held_next_ = std::exchange(other.held_next_, 0);
        return *this;
    }

    // As Responses::next: the held messages first, in order, then whatever
    // the connection still delivers. After read_to_end() has held the whole
    // answer, kind Closed once it is exhausted.
    // No frame of its own when the message is still to come: the wait is
    // Responses::next's.
    boost::asio::awaitable<WireResult<backend::Message>> next();

    // As next() for a message at hand (held, or in the batch being read),
    // without waiting; nullopt when next() would have to wait.
    std::optional<WireResult<backend::Message>> try_next();

    // When the next message is at hand and is a DataRow, takes it as
    // BackendMessages::take_data_row does; otherwise takes nothing and
    // returns false.
    // The bytes of the batch being read that are still unread; 0 while held
    // messages are read.
    std::size_t batch_bytes() const noexcept {
        if (held_next_ != held_.size() || !responses_) return 0;
        return responses_->batch().bytes().size();
    }

    bool take_data_row(Bytes& fields, std::uint16_t& count) noexcept {
        if (held_next_ == held_.size()) return responses_ && responses_->batch().take_data_row(fields, count);
        return take_held_data_row(fields, count);
    }

    // As take_data_row, for rows of the batch being read only: the field
    // data as a plain view, kept alive by the storage of `keeper`. Held
    // messages are read with next().
    bool take_batch_data_row(std::string_view& fields, std::uint16_t& count, const Bytes*& keeper) noexcept {
        if (held_next_ != held_.size() || !responses_) return false;
        BackendMessages& batch = responses_->batch();
        if (!batch.take_data_row(fields, count)) return false;
        keeper = &batch.bytes();
        return true;
    }

    // Takes every message up to and including the ReadyForQuery that ends
    // the answer, or up to its first error, and holds them; releases the
    // response channel, so the connection discards anything after an error.
    boost::asio::awaitable<void> read_to_end();

    // After read_to_end(): the error that ended the held answer, if one did,
    // with every held message dropped; nullopt, and nothing dropped, when
    // the answer held no error.
    std::optional<Error> take_held_error();

private:
    bool take_held_data_row(Bytes& fields, std::uint16_t& count) noexcept;
    // The first held message not yet read; requires one.
    WireResult<backend::Message> pop_held();

    std::optional<Responses> responses_;
    // A vector rather than a deque: an empty one costs nothing to build or
    // move, and every answer passes through one.
    std::vector<WireResult<backend::Message>> held_;
    std::size_t held_next_ = 0;  // held_[held_next_..] are still to be read
};

}  // namespace zun::wire
