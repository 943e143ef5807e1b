#include "wire/channel/connection.hpp"

#include "common/big_endian.hpp"
#include "wire/protocol/backend_message.hpp"
#include "wire/protocol/buffer_cap.hpp"
#include "wire/errors/db_error.hpp"
#include "wire/protocol/frontend_message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

namespace zun::wire {

namespace asio = boost::asio;

namespace {

// Beyond this many unsent bytes the writer sends what it has before it
// takes another request.
constexpr std::size_t kWriteBackPressure = 8192;
// A read into less room than this costs a system call for a handful of
// bytes; below it the read buffer first makes room.
constexpr std::size_t kMinReadRoom = 4096;

// An answer still open is held back from its reader while its complete
// messages take less than this; see Connection::holds_open_answer.
constexpr std::size_t kAnswerHoldLimit = 131072;

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

asio::awaitable<bool> cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Messages that can be part of an answer that goes on: after one of these
// the server still has more of the answer to send, whatever the client does.
// Anything else (ReadyForQuery, an error, a notice, a COPY the server waits
// in, a suspended portal) goes to its reader at once. A COPY TO STDOUT is
// held like rows: its reader, pulled from Python, lets the interpreter lock
// go each time it finds nothing taken, so the more each batch carries, the
// fewer times it waits to take the lock back behind a busy thread.
bool continues_answer(char tag) noexcept {
    switch (tag) {
        case 'H':  // CopyOutResponse
        case 'd':  // CopyData
        case 'c':  // CopyDone
        case 'D':  // DataRow
        case 'T':  // RowDescription
        case 'C':  // CommandComplete
        case '1':  // ParseComplete
        case '2':  // BindComplete
        case '3':  // CloseComplete
        case 'n':  // NoData
        case 't':  // ParameterDescription
        case 'I':  // EmptyQueryResponse
            return true;
        default:
            return false;
    }
}

// A batch that no request asked for: the server's own error (such as the
// notice of an administrator's termination before it closes the socket), or
// a protocol violation.
Error unrequested(BackendMessages batch) {
    auto first = batch.next();
    if (!first) return Error::parse(std::move(first).error());
    if (!*first) return Error::unexpected_message();
    if (const auto* error = std::get_if<backend::ErrorResponse>(&**first)) return Error::db(error->fields.view());
    return Error::unexpected_message();
}

// Whether the batch holds an ErrorResponse of severity FATAL or PANIC, after
// which the server ends the session (an administrator's termination, a
// shutdown): the connection must take no new request from that moment on,
// before the error reaches its reader, so that the pool never hands out a
// connection that the server is about to close.
bool ends_the_session(const BackendMessages& batch) {
    BackendMessages messages(batch.bytes());
    for (;;) {
        auto message = messages.next();
        if (!message || !*message) return false;
        const auto* error = std::get_if<backend::ErrorResponse>(&**message);
        if (error == nullptr) continue;
        auto parsed = DbError::parse(error->fields.view());
        if (!parsed) return false;
        const auto severity = parsed->parsed_severity();
        if (severity == ParsedSeverity::Fatal || severity == ParsedSeverity::Panic) return true;
    }
}

// A copy of an error's chain (its texts), which the waiting answers share
// while the error itself stays the task's outcome. The copy stops after 16
// causes: only an error wrapping itself makes a chain that long.
BoxedError copy_chain(const ErrorSource& error, std::size_t depth = 0) {
    const ErrorSource* cause = depth < 16 ? error.source() : nullptr;
    return make_message_error(error.to_string(), cause != nullptr ? copy_chain(*cause, depth + 1) : nullptr);
}

void write_copy_done(BytesMut& out) {
    frontend::copy_done(out);
    frontend::sync(out);
}

void write_copy_fail(BytesMut& out) {
    // An empty reason cannot fail to encode.
    (void)frontend::copy_fail({}, out);
    frontend::sync(out);
}

// The strand the reader and the writer run on. A task started on a strand
// of the io_context's own executor (a pooled connection's) keeps it: a
// strand inside it would serialise nothing more, and every step would pass
// two strands. Otherwise a strand of the concrete io_context executor when
// there is one, which the type-erased executor holds without allocating.
asio::any_io_executor task_strand(const asio::any_io_executor& here) {
    using IoExecutor = asio::io_context::executor_type;
    if (here.target<asio::strand<IoExecutor>>() != nullptr) return here;
    if (const auto* io = here.target<IoExecutor>()) return asio::make_strand(*io);
    return asio::make_strand(here);
}

}  // namespace

Connection::Connection(PgStream stream, BytesMut read_buffer, std::deque<BackendMessage> held_back,
                       ServerParameters parameters, RequestReceiver requests,
                       std::shared_ptr<ReadyStatusCell> ready_status, std::shared_ptr<DirectWrite> direct)
    : stream_(std::move(stream)),
      read_buffer_(std::move(read_buffer)),
      write_buffer_(kBufferBaseCapacity),
      parameters_(std::move(parameters)),
      requests_(std::move(requests)),
      held_back_(std::move(held_back)),
      ready_status_(std::move(ready_status)),
      direct_(std::move(direct)),
      drained_(stream_.get_executor()),
      copy_settled_(stream_.get_executor()),
      parked_(stream_.get_executor()) {
    if (read_buffer_.capacity() < kBufferBaseCapacity) read_buffer_.reserve(kBufferBaseCapacity - read_buffer_.size());
}

Connection::Connection(Connection&&) noexcept = default;

Connection::~Connection() {
    // The socket closes with this object: no requester may write to it.
    if (direct_) direct_->release();
}

// --- the task ---

asio::awaitable<WireResult<void>> Connection::run() {
    // The reader and the writer share every field of the task: one strand
    // keeps them from running at the same time whatever the executor is.
    const asio::any_io_executor strand = task_strand(co_await asio::this_coro::executor);
    if (direct_) {
        if (const int fd = stream_.plain_socket(); fd >= 0) direct_->open(fd);
    }
    std::exception_ptr failure;
    WireResult<void> outcome;
    try {
        auto [order, read_failure, read_outcome, write_failure, write_outcome] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(strand, read_loop(), asio::deferred),
                asio::co_spawn(strand, write_loop(), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        // The first to finish decides; the other was cancelled and its
        // outcome says nothing about the connection.
        if (order[0] == 0) {
            failure = read_failure;
            outcome = std::move(read_outcome);
        } else {
            failure = write_failure;
            outcome = std::move(write_outcome);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    close_requests();
    if (!outcome && outcome.error().kind() != ErrorKind::Closed) {
        // The reason the connection ends (an I/O or protocol error) goes to
        // every answer it leaves unfinished, which would otherwise only see
        // their channel closed. Answers registered by direct writes and not
        // yet taken are owed as well.
        if (direct_ && direct_->has_registered()) take_registered();
        const std::shared_ptr<const ErrorSource> cause = copy_chain(outcome.error().as_source());
        for (Waiting& waiting : responses_) waiting.sender.close_with(cause);
    }
    release_all();
    if (failure) std::rethrow_exception(failure);
    co_return outcome;
}

void Connection::close_requests() {
    // First, so that a requester that finds the writer idle no longer
    // writes, and one that does not finds the channel closed.
    if (direct_) direct_->refuse();
    requests_.close();
}

WireResult<void> Connection::finish(WireResult<void> outcome) {
    close_requests();
    return outcome;
}

void Connection::release_all() noexcept {
    // Dropping the queued requests and the senders of the answers still owed
    // ends every response channel: their readers see kind Closed after the
    // batches already handed over.
    if (direct_) direct_->release();
    requests_ = RequestReceiver();
    responses_.clear();
    pending_copy_.reset();
    held_back_.clear();
}

// --- reading ---

asio::awaitable<WireResult<void>> Connection::read_loop() {
    for (;;) {
        if (state_ == ConnectionState::Closing) {
            // Nothing more is read once Terminate is on its way; the writer
            // finishes the task.
            parked_.expires_at(asio::steady_timer::time_point::max());
            co_await parked_.async_wait(as_tuple_awaitable);
            if (co_await cancelled()) co_return Error::closed();
            continue;
        }

        std::optional<BackendMessage> message;
        if (!held_back_.empty()) {
            message.emplace(std::move(held_back_.front()));
            held_back_.pop_front();
        } else if (!holds_open_answer()) {
            auto decoded = MessageCodec::decode(read_buffer_);
            if (!decoded) co_return finish(Error::io(std::move(decoded).error()));
            message = std::move(*decoded);
            if (message) open_answer_scanned_ = 0;
        }

        if (!message) {
            if (at_eof_) {
                if (read_buffer_.empty()) co_return finish(Error::closed());
                co_return finish(Error::io(IoError(IoErrorCategory::Other, "bytes remaining on stream")));
            }
            make_room_to_read();
            auto read = co_await stream_.read_some(
                asio::buffer(read_buffer_.spare_data(), read_buffer_.spare_capacity()));
            if (co_await cancelled()) co_return Error::closed();
            if (state_ == ConnectionState::Closing) continue;
            if (!read) co_return finish(Error::io(std::move(read).error()));
            // At the end of the stream, whatever complete messages were held
            // back go out first.
            if (*read == 0) at_eof_ = true;
            read_buffer_.commit(*read);
            nothing_more_arrived_ = false;
            continue;
        }

        if (const auto* async = message->as_async()) {
            if (auto handled = handle_async(*async); !handled) co_return finish(std::move(handled));
            continue;
        }
        auto routed = co_await route(std::move(*message->as_normal()));
        if (!routed) co_return finish(std::move(routed));
    }
}

void Connection::make_room_to_read() {
    // An answer that begins near the end of the storage is copied, all of
    // it that has arrived, when the storage runs out in its middle; for a
    // large result that is most of the result, once per answer. While the
    // buffer holds little, that little moves to the front of storage of
    // the full size first (this one if nothing else uses it), so the next
    // answer has the whole room.
    // An oversized storage is not renewed at its size: once it is empty it
    // is dropped for a small one.
    const std::uint64_t cap = load_buffer_cap();
    shrink_if_oversized(read_buffer_, cap);
    const std::size_t full = read_buffer_.storage_capacity();
    if (!exceeds_buffer_cap(full, cap) && read_buffer_.size() <= full / 8 &&
        read_buffer_.spare_capacity() < full / 2) {
        read_buffer_.reserve(full - read_buffer_.size());
    }
    if (read_buffer_.spare_capacity() < kMinReadRoom) read_buffer_.reserve(kMinReadRoom);
}

bool Connection::holds_open_answer() noexcept {
    // Every batch handed over wakes its reader, often a thread asleep on
    // another core. A large result reaches the socket in pieces of a few
    // kilobytes, usually faster than the reader could take them one by one,
    // so while the rest of an open answer has already arrived it is read
    // first and the whole goes over in one batch. Nothing is held waiting
    // for the server: a reader still sees each part of an answer as soon as
    // the server pauses. Only answers the server finishes by itself are
    // held (nothing in them leaves it waiting for the client), and only so
    // far.
    if (at_eof_ || nothing_more_arrived_ || !awaits_answer() || responses_.front().copy) return false;
    const std::string_view buffered(read_buffer_.data(), read_buffer_.size());
    if (buffered.empty() || buffered.size() >= kAnswerHoldLimit) return false;
    std::size_t pos = open_answer_scanned_;
    while (buffered.size() - pos >= 5) {
        const std::uint32_t length = load_be<std::uint32_t>(buffered.data() + pos + 1);
        if (length < 4) return false;  // for the codec to report
        const std::size_t total = std::size_t{length} + 1;
        if (buffered.size() - pos < total) break;
        if (!continues_answer(buffered[pos])) return false;
        pos += total;
    }
    open_answer_scanned_ = pos;
    if (stream_.has_arrived_bytes()) return true;
    nothing_more_arrived_ = true;
    return false;
}

WireResult<void> Connection::handle_async(const BackendMessage::Async& async) {
    if (const auto* notice = std::get_if<backend::NoticeResponse>(&async.message)) {
        // Notices are not reported anywhere, but one that does not parse
        // means the stream cannot be trusted.
        if (auto parsed = DbError::parse(notice->fields.view()); !parsed)
            return Error::parse(std::move(parsed).error());
        return {};
    }
    if (const auto* notification = std::get_if<backend::NotificationResponse>(&async.message)) {
        if (auto channel = decode_utf8_text(notification->channel.view()); !channel)
            return Error::parse(std::move(channel).error());
        if (auto payload = decode_utf8_text(notification->message.view()); !payload)
            return Error::parse(std::move(payload).error());
        return {};
    }
    if (const auto* status = std::get_if<backend::ParameterStatus>(&async.message)) {
        auto name = decode_utf8_text(status->name.view());
        if (!name) return Error::parse(std::move(name).error());
        auto value = decode_utf8_text(status->value.view());
        if (!value) return Error::parse(std::move(value).error());
        parameters_.insert_or_assign(std::string(*name), std::string(*value));
        return {};
    }
    return Error::unexpected_message();
}

asio::awaitable<WireResult<void>> Connection::route(BackendMessage::Normal batch) {
    const bool ends_answer = batch.request_complete;
    // Stored before the hand-over, so that whoever receives this batch sees
    // this status or a later one.
    if (ends_answer && !batch.messages.empty()) ready_status_->store(batch.messages.bytes().view().back());
    if (batch.makes_statements_stale || batch.rolls_back || block_made_statements_stale_)
        note_stale_statements(batch);

    if (!awaits_answer()) co_return unrequested(std::move(batch.messages));
    if (batch.holds_error && ends_the_session(batch.messages)) close_requests();

    bool request_done = ends_answer;
    bool stranded = false;
    {
        Waiting& waiting = responses_.front();
        if (batch.enters_copy_mode) {
            if (waiting.copy) {
                waiting.copy->copy_mode = true;
                copy_settled_.cancel();
            } else {
                // The server now waits for COPY data that no request will
                // send: every later answer would be stuck behind it. The
                // caller still gets the batch, and with it its error; no
                // request is accepted from here on.
                stranded = true;
                close_requests();
            }
        }
        if (ends_answer && waiting.copy && !waiting.copy->copy_mode) {
            // Refused: the server never read COPY data, so nothing closes
            // it. Dropping the drain's end of the COPY channel also wakes a
            // writer waiting there for a sink that its caller keeps open, so
            // the requests behind go out at once.
            waiting.copy->refused = true;
            if (pending_copy_ && pending_copy_->progress == waiting.copy) pending_copy_.reset();
            copy_settled_.cancel();
        }
    }

    // Recorded before the hand-over too, as the status is: its reader may
    // hand the connection on as soon as it has the batch.
    if (request_done && direct_) direct_->answers().answered_through(responses_.front().number);

    for (;;) {
        auto sent = responses_.front().sender.try_send(std::move(batch.messages));
        // A reader that is gone no longer wants the answer: the batch is
        // dropped, and so are the rest of that answer's batches.
        if (sent || sent.error() == TrySendError::closed) break;
        // Two batches wait untaken: read no further until the reader takes
        // one, so that one slow reader holds back only so much memory.
        // Nothing comes from the socket meanwhile: work left for this
        // worker to start once the answer comes must not wait for it.
        if (direct_) direct_->answers().reading_held(true);
        auto [ec, open] = co_await responses_.front().sender.wait_ready(as_tuple_awaitable);
        if (direct_) direct_->answers().reading_held(false);
        if (ec || co_await cancelled()) co_return Error::closed();
        if (!open) break;
    }

    if (request_done) {
        // Releasing the sender ends the reader's channel behind this batch.
        responses_.pop_front();
        note_answered();
        if (!awaits_answer()) drained_.cancel();
    }
    if (stranded) co_return Error::unexpected_message();
    co_return WireResult<void>();
}

void Connection::note_stale_statements(const BackendMessage::Normal& batch) noexcept {
    if (batch.makes_statements_stale || (batch.rolls_back && block_made_statements_stale_))
        ready_status_->invalidate_statements();
    if (batch.makes_statements_stale) block_made_statements_stale_ = true;
    if (!block_made_statements_stale_) return;
    answer_held_error_ = answer_held_error_ || batch.holds_error;
    answer_committed_ = answer_committed_ || batch.commits;
    if (!batch.request_complete) return;
    if (ready_status_->load() == 'I') {
        // The block is over. Unless a COMMIT kept its changes, they are
        // undone (a COMMIT that failed on a deferred constraint or a
        // serialization failure, answered by an error with no ROLLBACK tag)
        // or not in force here (PREPARE TRANSACTION), and statements
        // prepared after the change are stale. An answer that committed and
        // then failed in a later statement of its own counts too: one
        // needless count costs a fresh prepare, a missed one a failed call.
        if (answer_held_error_ || !answer_committed_) ready_status_->invalidate_statements();
        // Outside a block nothing is left for a later ROLLBACK to undo.
        block_made_statements_stale_ = false;
    }
    answer_held_error_ = false;
    answer_committed_ = false;
}

// --- writing ---

asio::awaitable<WireResult<void>> Connection::write_loop() {
    for (;;) {
        if (write_buffer_.size() >= kWriteBackPressure) {
            if (auto written = co_await write_out(); !written) co_return finish(std::move(written));
        }
        switch (take_ready()) {
            case Take::Progress:
                continue;
            case Take::Ended:
                co_return co_await terminate();
            case Take::Idle:
                break;
        }
        if (!write_buffer_.empty()) {
            // Requests queued while this flush runs go out together in the
            // next one.
            if (auto flushed = co_await flush(); !flushed) co_return finish(std::move(flushed));
            continue;
        }
        if (pending_copy_ && pending_copy_->progress->ending != CopyEnding::None) {
            // The sink has ended before the server said whether it entered
            // COPY mode; the reader wakes this wait once it knows.
            copy_settled_.expires_at(asio::steady_timer::time_point::max());
            co_await copy_settled_.async_wait(as_tuple_awaitable);
            if (co_await cancelled()) co_return Error::closed();
        } else if (pending_copy_) {
            auto [ec, item] = co_await pending_copy_->receiver.receiver.receive(as_tuple_awaitable);
            if (co_await cancelled()) co_return Error::closed();
            // The reader routed the refusal of this COPY and let the channel
            // go: its drain is over.
            if (!pending_copy_) continue;
            if (ec) co_return Error::closed();
            accept_copy_item(std::move(item));
        } else {
            if (direct_) {
                // Until the next request goes onto the channel, requesters
                // write their own.
                if (std::optional<Request> queued = direct_->park(requests_)) {
                    accept_request(std::move(*queued));
                    continue;
                }
            }
            auto [ec, request] = co_await requests_.receive(as_tuple_awaitable);
            if (direct_) direct_->unpark();
            if (ec || co_await cancelled()) co_return Error::closed();
            if (!request) co_return co_await terminate();
            accept_request(std::move(*request));
        }
    }
}

Connection::Take Connection::take_ready() {
    // While a COPY FROM STDIN drains, nothing else is written: the server
    // reads nothing but COPY data until CopyDone or CopyFail.
    if (pending_copy_) {
        if (pending_copy_->receiver.done || pending_copy_->progress->refused) {
            pending_copy_.reset();
            return Take::Progress;
        }
        if (pending_copy_->progress->ending != CopyEnding::None) {
            if (!pending_copy_->progress->copy_mode) return Take::Idle;
            write_copy_ending();
            return Take::Progress;
        }
        auto item = pending_copy_->receiver.receiver.try_receive();
        if (!item && item.error() == TryReceiveError::empty) return Take::Idle;
        accept_copy_item(item ? std::optional<CopyInMessage>(std::move(*item)) : std::nullopt);
        return Take::Progress;
    }
    auto request = requests_.try_receive();
    if (!request) return request.error() == TryReceiveError::empty ? Take::Idle : Take::Ended;
    accept_request(std::move(*request));
    return Take::Progress;
}

bool Connection::awaits_answer() {
    // Registered answers go behind the ones already queued, so the queue
    // only needs them once it runs empty.
    if (responses_.empty() && direct_ && direct_->has_registered()) take_registered();
    return !responses_.empty();
}

void Connection::take_registered() {
    direct_->take_registered(registered_);
    for (DirectWrite::Registered& registered : registered_)
        queue_answer(std::move(registered.sender), nullptr, registered.number);
    registered_.clear();
}

void Connection::queue_answer(ResponseSender sender, std::shared_ptr<CopyProgress> copy, std::uint64_t number) {
    responses_.push_back(Waiting{std::move(sender), std::move(copy), number});
    if (number > last_queued_answer_) last_queued_answer_ = number;
}

void Connection::note_answered() noexcept {
    if (!direct_) return;
    // Answers leave the queue in the order of their requests, and those
    // not yet queued come after every queued one.
    direct_->answers().answered_through(responses_.empty() ? last_queued_answer_ : responses_.front().number - 1);
}

void Connection::accept_request(Request request) {
    // Requests written by their requesters went out before this one, and
    // their answers come first.
    if (direct_ && direct_->has_registered()) take_registered();
    if (auto* single = request.messages.as_single()) {
        if (!request.registered) queue_answer(std::move(request.sender), nullptr, request.number);
        MessageCodec::encode(single->message, write_buffer_);
        last_taken_request_ = request.number;
        return;
    }
    auto progress = std::make_shared<CopyProgress>();
    queue_answer(std::move(request.sender), progress, request.number);
    pending_copy_.emplace(
        PendingCopy{std::move(request.messages.as_copy_in()->receiver), std::move(progress), request.number});
}

void Connection::accept_copy_item(std::optional<CopyInMessage> item) {
    PendingCopy& copy = *pending_copy_;
    if (copy.progress->refused) {
        // The server answered without entering COPY mode; whatever the sink
        // still sends has no place on the wire.
        pending_copy_.reset();
        return;
    }
    if (item && !item->is_done()) {
        MessageCodec::encode(*item->as_message(), write_buffer_);
        copy.progress->wrote_request = true;
        last_taken_request_ = copy.number;
        return;
    }
    if (!copy.progress->wrote_request) {
        // Nothing of the COPY reached the server, which will never answer
        // it: its place among the waiting answers goes (the last one, since
        // nothing is accepted behind a COPY that drains), and its reader
        // sees the end.
        pending_copy_.reset();
        responses_.pop_back();
        note_answered();
        if (responses_.empty()) drained_.cancel();
        return;
    }
    // Done, or the sink went away before it finished: the server aborts a
    // COPY on CopyFail. Either is written only in COPY mode (see
    // CopyProgress); until then it waits here.
    copy.progress->ending = item ? CopyEnding::Done : CopyEnding::Fail;
    if (copy.progress->copy_mode) write_copy_ending();
}

void Connection::write_copy_ending() {
    PendingCopy& copy = *pending_copy_;
    // Either way the Sync brings the answer's end.
    if (copy.progress->ending == CopyEnding::Done)
        write_copy_done(write_buffer_);
    else
        write_copy_fail(write_buffer_);
    copy.progress->ending = CopyEnding::None;
    copy.receiver.done = true;
    copy.progress->closed = true;
}

asio::awaitable<WireResult<void>> Connection::write_out() {
    while (!write_buffer_.empty()) {
        auto written = co_await stream_.write_some(asio::buffer(write_buffer_.data(), write_buffer_.size()));
        if (!written) co_return Error::io(std::move(written).error());
        if (*written == 0) co_return Error::io(IoError::write_zero("failed to write frame to transport"));
        write_buffer_.advance(*written);
    }
    // Nothing more to flush: write_some completes once the bytes (over TLS,
    // their records) are on the socket.
    if (direct_) direct_->written_through(last_taken_request_);
    co_return WireResult<void>();
}

asio::awaitable<WireResult<void>> Connection::flush() {
    auto written = co_await write_out();
    if (written) shrink_if_oversized(write_buffer_);
    co_return written;
}

asio::awaitable<WireResult<void>> Connection::terminate() {
    // Every client handle is gone. What was taken must still reach the
    // server, or its answer, which Terminate waits for, would never come.
    if (direct_) direct_->refuse();
    requests_ = RequestReceiver();
    if (!write_buffer_.empty()) {
        if (auto flushed = co_await flush(); !flushed) co_return finish(std::move(flushed));
    }
    while (awaits_answer()) {
        drained_.expires_at(asio::steady_timer::time_point::max());
        co_await drained_.async_wait(as_tuple_awaitable);
        if (co_await cancelled()) co_return Error::closed();
    }
    state_ = ConnectionState::Terminating;
    frontend::terminate(write_buffer_);
    state_ = ConnectionState::Closing;
    if (auto written = co_await write_out(); !written) co_return finish(std::move(written));
    if (auto shut = co_await stream_.shutdown(); !shut) co_return finish(Error::io(std::move(shut).error()));
    co_return finish(WireResult<void>());
}

}  // namespace zun::wire
