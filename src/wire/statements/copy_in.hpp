#pragma once
// COPY ... FROM STDIN on one client. copy_in() starts the statement and,
// once the server has entered COPY mode, returns a CopyInSink into which the
// caller pushes the COPY body in chunks of any size. The body does not go
// through the request channel piece by piece: the whole COPY is one request
// whose own bounded channel the connection task drains while the COPY runs,
// so a producer faster than the socket waits in send_chunk or flush instead
// of filling memory.
//
// Small chunks are gathered into CopyData messages of a little over
// kCopyCoalesceBytes; a larger chunk goes out as one message of its own,
// preceded in that message by whatever was gathered, without being copied.

#include "common/bytes.hpp"
#include "wire/channel/client.hpp"
#include "wire/errors/error.hpp"
#include "wire/channel/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zun::wire {

inline constexpr std::size_t kCopyCoalesceBytes = 4096;

// Used by one task at a time; may move between threads between operations.
class CopyInSink {
public:
    CopyInSink(CopyInSender sender, Responses responses) noexcept;
    CopyInSink(CopyInSink&&) noexcept = default;
    CopyInSink& operator=(CopyInSink&&) noexcept = default;
    CopyInSink(const CopyInSink&) = delete;
    CopyInSink& operator=(const CopyInSink&) = delete;

    // Takes one chunk, waiting while the COPY channel is full. Kind Closed
    // once the connection task has let the channel go; kind Encode ("message
    // length overflow") for a message over the protocol's limit, whose bytes
    // (buffered ones included) are dropped while the sink stays usable.
    boost::asio::awaitable<WireResult<void>> send_chunk(Bytes chunk);

    // Hands the buffered bytes over and waits until the channel has room
    // again; a channel the connection task has closed counts as flushed.
    boost::asio::awaitable<WireResult<void>> flush();

    // The same two steps for a caller that must not wait (a thread holding
    // the interpreter lock): each either does all that its waiting form
    // would do without waiting, and returns true, or leaves the rest to the
    // waiting form, and returns false. false never needs undoing: the
    // waiting form, given the same chunk (or called for the same flush),
    // carries on as if it had been called in the first place, errors
    // included. A chunk that is refused is dropped, so the caller keeps its
    // own view of the bytes.
    bool try_send_chunk(Bytes chunk);
    bool try_flush();

    // Sends the rest and the end of the data, then reads the COPY's
    // CommandComplete and the ReadyForQuery behind it: the rows stored. A
    // body the server rejected, or a commit that failed after the COPY
    // ended, comes out here as kind Db, once the answer's ReadyForQuery has
    // been recorded. Only destruction may follow, whatever the result.
    boost::asio::awaitable<WireResult<std::uint64_t>> finish();

    // Destroying an unfinished sink ends the COPY channel without its end
    // marker: the connection writes CopyFail and Sync, the server discards
    // the rows, and the rest of the answer is dropped unread.

private:
    enum class State : std::uint8_t { Active, Closing, Reading };

    boost::asio::awaitable<WireResult<void>> send_payload(Bytes first, Bytes second);

    std::optional<CopyInSender> sender_;
    Responses responses_;
    BytesMut buffer_;
    State state_ = State::Active;
};

// Starts `sql` (a COPY ... FROM STDIN without parameters) as the unnamed
// statement: Parse, Bind, Execute and Sync through the COPY channel.
// Kind Db when the server refuses the statement, UnexpectedMessage when it
// does not start COPY FROM STDIN, Closed when the connection is gone. On a
// failure the COPY channel ends without its end marker; the connection
// writes nothing more for a COPY the server never entered.
boost::asio::awaitable<WireResult<CopyInSink>> copy_in(const Client& client, std::string_view sql);

}  // namespace zun::wire
