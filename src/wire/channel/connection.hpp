#pragma once
// The I/O task of one server connection: the only code that reads or writes
// its socket once start-up is over. Requests arrive on the request channel
// from any number of operations; the task writes them in order, cuts what it
// reads into batches of complete messages and hands each batch to the oldest
// request still waiting for its answer. It records the transaction status of
// every ReadyForQuery and counts the completed commands that may make the
// connection's prepared statements stale (command_tag.hpp), consumes
// notices, notifications and parameter reports, drains the data of a COPY
// FROM STDIN, and once every client handle is gone and no answer is
// outstanding sends Terminate and shuts the stream down.
//
// run() is one task made of two coroutines on one strand: a reader and a
// writer. Both touch the task's fields only on that strand, so nothing here
// needs a lock; other threads meet the task only through the channels, the
// ReadyStatusCell and the DirectWrite: while the writer is idle on a plain
// socket, a requester writes its request itself and registers its answer
// there, and the reader takes such answers into its queue in order.

#include "common/bytes.hpp"
#include "wire/errors/error.hpp"
#include "wire/protocol/message_codec.hpp"
#include "wire/connect/pg_stream.hpp"
#include "wire/channel/direct_write.hpp"
#include "wire/channel/ready_status_cell.hpp"
#include "wire/channel/request.hpp"
#include "wire/channel/server_parameters.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zun::wire {

enum class ConnectionState : std::uint8_t { Active, Terminating, Closing };

class Connection {
public:
    // `read_buffer` holds whatever start-up read past its last message;
    // `held_back` the messages start-up received but did not consume (the
    // notices before the first ReadyForQuery), processed before anything new
    // is read.
    // `direct`, when given, is shared with the Client of `requests`.
    Connection(PgStream stream, BytesMut read_buffer, std::deque<BackendMessage> held_back,
               ServerParameters parameters, RequestReceiver requests,
               std::shared_ptr<ReadyStatusCell> ready_status, std::shared_ptr<DirectWrite> direct = nullptr);
    // Movable until run() is first awaited; the task refers to the object.
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) = delete;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs the task until every client handle is gone (success, after
    // Terminate and shutdown) or the connection fails (the Error). Either
    // way the request channel is closed the moment the task finishes, and
    // every answer still owed is abandoned: its Responses sees kind Closed.
    // Runs once; the object must outlive the returned awaitable.
    boost::asio::awaitable<WireResult<void>> run();

    const ServerParameters& parameters() const noexcept { return parameters_; }
    ConnectionState state() const noexcept { return state_; }

private:
    // What the task knows of one COPY FROM STDIN request, shared by its
    // drain and its place among the waiting answers. CopyDone or CopyFail,
    // and the Sync after them, are written only once the server has entered
    // COPY mode: a server that refuses the COPY statement answers the
    // request's own Sync, and a closing Sync written anyway would earn a
    // second ReadyForQuery that the next request would take for its own
    // answer. A sink that ends before the server has answered either way
    // leaves its ending here until the reader learns which it is.
    enum class CopyEnding : std::uint8_t { None, Done, Fail };
    struct CopyProgress {
        bool wrote_request = false;  // a message of the COPY (its Bind, Execute, Sync) went out
        bool copy_mode = false;      // the server answered with CopyInResponse
        bool closed = false;         // CopyDone or CopyFail, then Sync, went out
        bool refused = false;        // answer complete without COPY mode: nothing to close
        CopyEnding ending = CopyEnding::None;  // how the sink ended, while not yet written
    };
    struct Waiting {
        ResponseSender sender;
        std::shared_ptr<CopyProgress> copy;  // null for an ordinary request
        // The request's place in the order on the wire (see
        // DirectWrite::written); 0 without a DirectWrite.
        std::uint64_t number = 0;
    };
    struct PendingCopy {
        CopyInReceiver receiver;
        std::shared_ptr<CopyProgress> progress;
        // The COPY's place among the requests: taken for written with its
        // first message, its start.
        std::uint64_t number = 0;
    };
    enum class Take : std::uint8_t { Progress, Idle, Ended };

    // Whether an answer is owed: the queue of waiting answers, after the
    // answers requesters registered with their own writes are taken into it.
    bool awaits_answer();
    // Takes the answers requesters registered into the queue, behind those
    // already there; the writer does this before it adds one of its own.
    void take_registered();
    // Queues the answer of request `number`.
    void queue_answer(ResponseSender sender, std::shared_ptr<CopyProgress> copy, std::uint64_t number);
    // After an answer left the queue: records how far the answers are read.
    void note_answered() noexcept;

    boost::asio::awaitable<WireResult<void>> read_loop();
    // Makes room in the read buffer for the next read, dropping an
    // oversized storage that is empty.
    void make_room_to_read();
    // Whether the complete messages read so far are the start of the oldest
    // waiting answer that the server is still sending, and should wait for
    // the rest before going to their reader.
    bool holds_open_answer() noexcept;
    boost::asio::awaitable<WireResult<void>> route(BackendMessage::Normal batch);
    // Records in the ready-status cell what `batch` says of the prepared
    // statements, before the batch is handed over.
    void note_stale_statements(const BackendMessage::Normal& batch) noexcept;
    WireResult<void> handle_async(const BackendMessage::Async& message);

    boost::asio::awaitable<WireResult<void>> write_loop();
    Take take_ready();
    void accept_request(Request request);
    void accept_copy_item(std::optional<CopyInMessage> item);
    void write_copy_ending();
    boost::asio::awaitable<WireResult<void>> write_out();
    boost::asio::awaitable<WireResult<void>> flush();
    boost::asio::awaitable<WireResult<void>> terminate();

    // Takes no new request from now on: no direct write, a closed channel.
    void close_requests();
    // Closes the request channel, so that clients see the end at once, and
    // passes the outcome through.
    WireResult<void> finish(WireResult<void> outcome);
    void release_all() noexcept;

    PgStream stream_;
    BytesMut read_buffer_;
    BytesMut write_buffer_;
    // The number of the last request taken into write_buffer_ (see
    // DirectWrite::written).
    std::uint64_t last_taken_request_ = 0;
    ServerParameters parameters_;
    RequestReceiver requests_;
    std::optional<PendingCopy> pending_copy_;
    std::deque<BackendMessage> held_back_;
    std::deque<Waiting> responses_;
    ConnectionState state_ = ConnectionState::Active;
    std::shared_ptr<ReadyStatusCell> ready_status_;
    std::shared_ptr<DirectWrite> direct_;
    // Reused by take_registered().
    std::vector<DirectWrite::Registered> registered_;
    // The number of the last request whose answer was queued.
    std::uint64_t last_queued_answer_ = 0;
    // How far holds_open_answer() has looked into the read buffer.
    std::size_t open_answer_scanned_ = 0;
    // The socket had nothing more when holds_open_answer() last asked; it is
    // not asked again before the next read.
    bool nothing_more_arrived_ = false;
    // The server has closed its side; what was read is still handed over.
    bool at_eof_ = false;
    // The open transaction block has completed a command that made prepared
    // statements stale: a ROLLBACK in it undoes that change, and so does any
    // end of the block but a COMMIT that succeeded, so statements prepared
    // since are stale in turn.
    bool block_made_statements_stale_ = false;
    // While block_made_statements_stale_: the answer being read has held an
    // error, or completed a COMMIT. Its batches may come apart (the error in
    // one, the ReadyForQuery that ends the block in the next), so they are
    // gathered until the answer ends.
    bool answer_held_error_ = false;
    bool answer_committed_ = false;
    // Wakes the writer waiting to terminate once the last answer is complete.
    boost::asio::steady_timer drained_;
    // Wakes the writer holding a COPY's ending once the reader has seen
    // whether the server entered COPY mode.
    boost::asio::steady_timer copy_settled_;
    // Where the reader waits for its cancellation once the writer is closing.
    boost::asio::steady_timer parked_;
};

}  // namespace zun::wire
