#pragma once
// COPY ... TO STDOUT on one client. copy_out() starts the statement and
// returns once the server has entered COPY OUT, before any data is read; the
// CopyOutStream then yields the payload of each CopyData message in turn.
// The answer is read lazily: the connection task holds back after two
// undelivered batches, so the server's data flows only as fast as the
// stream is pulled.

#include "common/bytes.hpp"
#include "wire/channel/client.hpp"
#include "wire/errors/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

namespace zun::wire {

// Used by one task at a time. Destroying it early makes the connection task
// read and discard the rest of the COPY's answer; nothing is sent for it.
class CopyOutStream {
public:
    explicit CopyOutStream(Responses responses) noexcept : responses_(std::move(responses)) {}
    CopyOutStream(CopyOutStream&&) noexcept = default;
    CopyOutStream& operator=(CopyOutStream&&) noexcept = default;

    // The next payload, a view on the received batch; nullopt at the end
    // (CopyDone), after which the stream is not read again. Kind Db for an
    // error the server reports while producing data, given once the
    // answer's ReadyForQuery has been recorded; UnexpectedMessage for
    // anything outside the COPY exchange, Closed when the connection is gone.
    boost::asio::awaitable<WireResult<std::optional<Bytes>>> next();

    // next() for a caller that must not wait (a thread holding the
    // interpreter lock): what next() would give, when it gives it without
    // waiting; otherwise nullopt, with nothing taken, for next() to carry on.
    // A server's error is always next()'s: the rest of its answer is awaited.
    std::optional<WireResult<std::optional<Bytes>>> try_next();

    // Whether the end of the COPY's data (CopyDone) or an error has been
    // given: the server has nothing more of it to produce.
    bool ended() const noexcept { return ended_; }

private:
    // What a step gave, noting the end.
    WireResult<std::optional<Bytes>> noted(WireResult<std::optional<Bytes>> step) noexcept {
        if (!step || !*step) ended_ = true;
        return step;
    }

    Responses responses_;
    bool ended_ = false;
};

// Starts `sql` (a COPY ... TO STDOUT without parameters) as the unnamed
// statement: Parse, Bind, Execute and Sync in one exchange. Kind Db when the server
// refuses the statement, UnexpectedMessage when it does not start COPY TO
// STDOUT, Closed when the connection is gone.
boost::asio::awaitable<WireResult<CopyOutStream>> copy_out(const Client& client, std::string_view sql);

}  // namespace zun::wire
