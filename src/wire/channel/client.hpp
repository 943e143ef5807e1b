#pragma once
// The handle through which operations use one server connection. Operations
// never touch the socket: each encodes its request into the connection's
// shared encode buffer, queues it on the connection task's request channel
// with a response channel of its own, and reads its answer from there. Any
// number of operations, on any threads, may share one Client; answers come
// back in the order the requests were queued.

#include "common/bytes.hpp"
#include "wire/protocol/backend_message.hpp"
#include "wire/protocol/buffer_cap.hpp"
#include "wire/connect/cancel_token.hpp"
#include "wire/config/config.hpp"
#include "wire/errors/error.hpp"
#include "wire/types/pg_type.hpp"
#include "wire/channel/direct_write.hpp"
#include "wire/channel/ready_status_cell.hpp"
#include "wire/channel/request.hpp"
#include "wire/config/socket_settings.hpp"
#include "wire/types/statement.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zun::wire {

class SimpleQueryMessage;

// The catalog statements and the custom type descriptors the type lookup has
// resolved on this connection. Descriptors are never removed. The catalog
// statements are named statements of the connection, so they are forgotten
// (and prepared afresh by the next lookup) once the connection has completed
// a command that may have removed them: DISCARD ALL or DEALLOCATE ALL, among
// the others its invalidation count counts (ClientInner::statement_invalidations),
// or once the server has said that one of them is gone.
// Each call holds the cache's own lock for that one access, never across a
// wait.
class TypeCache {
public:
    std::optional<Statement> typeinfo() const;
    std::optional<Statement> typeinfo_composite() const;
    std::optional<Statement> typeinfo_enum() const;
    // `invalidations` is the connection's count as it was read before the
    // statement was prepared: one prepared before a later forget is stale
    // already and is not kept.
    void set_typeinfo(Statement statement, std::uint64_t invalidations);
    void set_typeinfo_composite(Statement statement, std::uint64_t invalidations);
    void set_typeinfo_enum(Statement statement, std::uint64_t invalidations);

    // Forgets the catalog statements when the connection's invalidation
    // count has moved past the one they were kept under.
    void forget_statements_if_invalidated(std::uint64_t invalidations);
    // Forgets them whatever the count: the server said that one is gone.
    void forget_statements();

    std::optional<PgType> cached_type(std::uint32_t oid) const;
    void set_type(std::uint32_t oid, PgType type);

private:
    std::optional<Statement> get(const std::optional<Statement> TypeCache::*slot) const;
    void set(std::optional<Statement> TypeCache::*slot, Statement statement, std::uint64_t invalidations);
    // With the lock held: moves the catalog statements into `into`, to be
    // released once it is let go, and records the count they are gone for.
    void take_statements_locked(std::uint64_t invalidations, std::optional<Statement> (&into)[3]);

    mutable std::mutex mutex_;
    std::optional<Statement> typeinfo_;
    std::optional<Statement> typeinfo_composite_;
    std::optional<Statement> typeinfo_enum_;
    // The invalidation count the kept statements belong to.
    std::uint64_t seen_invalidations_ = 0;
    std::unordered_map<std::uint32_t, PgType> types_;
};

// One request's receiving side: the batches the connection task routes to it,
// read one message at a time.
class Responses {
public:
    explicit Responses(ResponseReceiver receiver) noexcept : receiver_(std::move(receiver)) {}
    Responses(Responses&&) noexcept = default;
    Responses& operator=(Responses&&) noexcept = default;

    // The next message of the answer. An ErrorResponse comes out as kind Db
    // (the rest of its batch stays readable); an undecodable message as kind
    // Parse; the end of the answer, or a connection that went away, as kind
    // Closed. Waits only when the current batch is exhausted.
    boost::asio::awaitable<WireResult<backend::Message>> next();

    // As next() for a message of the current batch, without waiting; nullopt
    // when the batch is exhausted (next() then waits for the following one).
    std::optional<WireResult<backend::Message>> next_in_batch();

    // Whether the next message has arrived, so that next() gives it without
    // waiting: true with it at the front of batch(), once the current batch
    // is exhausted after taking the one already waiting in the channel.
    // False when next() would wait, or would find the answer's end.
    bool next_arrived();

    // For a reader that met `error` in the middle of its answer: a server
    // error (kind Db) is followed by the rest of the answer, up to its
    // ReadyForQuery, which is read and dropped here, so that the status the
    // connection records from it (a block failed by the error) is in place
    // when the caller returns. Any other error ends the answer as it is.
    // Gives `error` back.
    boost::asio::awaitable<Error> settle_error(Error error);

    // The unread rest of the current batch, for a reader that takes runs of
    // DataRows straight from it.
    BackendMessages& batch() noexcept { return batch_; }
    const BackendMessages& batch() const noexcept { return batch_; }

private:
    ResponseReceiver receiver_;
    BackendMessages batch_;
};

// Shared by the Client, the operations in flight and (weakly) the statements
// of the connection. The request channel stays open while a strong reference
// exists; the last one going lets the connection task terminate.
class ClientInner final : public StatementCloser, public std::enable_shared_from_this<ClientInner> {
public:
    // With `direct`, shared with the connection task, a request is written
    // by its requester while the task's writer is idle (see DirectWrite).
    ClientInner(RequestSender sender, std::shared_ptr<ReadyStatusCell> ready_status,
                std::shared_ptr<DirectWrite> direct = nullptr);
    ClientInner(const ClientInner&) = delete;
    ClientInner& operator=(const ClientInner&) = delete;

    // Queues the request with a fresh response channel, or writes it to the
    // socket right away when the connection's writer is idle; never waits.
    // Kind Closed, with the request dropped unsent, once the connection task
    // has finished or is gone.
    WireResult<Responses> send(RequestMessages messages) const;

    // Runs `step` (WireResult<void>(BytesMut&)) on the encode buffer under
    // its lock and splits off what it wrote as the request's bytes, without
    // copying. The buffer is left empty whatever the step did, so a failed
    // step leaves no partial message for the next request.
    template <class Step>
    WireResult<Bytes> with_encode_buffer(Step&& step) {
        std::lock_guard lock(encode_mutex_);
        struct Reset {
            BytesMut& buffer;
            ~Reset() {
                buffer.clear();
                try {
                    shrink_if_oversized(buffer);
                } catch (...) {
                    // Out of memory for the smaller buffer: keep the larger one.
                }
            }
        } reset{encode_buffer_};
        WireResult<void> written = std::forward<Step>(step)(encode_buffer_);
        if (!written) return std::move(written).error();
        return encode_buffer_.split();
    }

    TypeCache& type_cache() noexcept { return type_cache_; }
    const TypeCache& type_cache() const noexcept { return type_cache_; }

    char ready_status() const noexcept { return ready_status_->load(); }
    std::uint64_t statement_invalidations() const noexcept { return ready_status_->statement_invalidations(); }
    bool is_closed() const noexcept { return broken_.load(std::memory_order_acquire) || sender_.is_closed(); }

    // The stream broke the protocol (a malformed or unexpected message): its
    // bytes can no longer be trusted, so the connection counts as closed
    // from now on and is never handed to anyone again.
    void mark_broken() noexcept { broken_.store(true, std::memory_order_release); }

    // Whether every answer asked for so far has been read to its end, or
    // the connection is over; the answers of statement Closes, which
    // nobody waits for (only named statements are closed, and nothing
    // named is prepared for a connection behind a transaction-mode pooler),
    // only as far as they come before one asked for. Without a DirectWrite
    // (which numbers the requests) nothing is known: false.
    bool answers_read() const noexcept;
    // Whether an answer asked for is known to be still on its way, and the
    // connection task reading it: the task will yet handle more of it (or
    // the connection's end). Without a DirectWrite nothing is known: false.
    bool answers_pending() const noexcept;
    // Runs `then` once every answer asked for so far has been read (see
    // AnsweredRequests::when_answered: on the connection task's thread,
    // which it must not hold up); false, with `then` unrun, when that
    // holds already or nothing is known of it.
    bool when_answers_read(std::function<void()> then) const;

    // Queues Close of the statement and Sync; the answer is not read and a
    // closed connection is ignored: the statement died with it.
    void close_statement(std::string_view name) noexcept override;

private:
    // send(), recording the request as one whose answer is asked for
    // (`awaited`) or not.
    WireResult<Responses> send_request(RequestMessages messages, bool awaited) const;

    std::shared_ptr<ReadyStatusCell> ready_status_;
    std::atomic<bool> broken_{false};
    // The number of the last request whose answer is asked for (see
    // answers_read); only ever raised.
    mutable std::atomic<std::uint64_t> last_awaited_{0};
    RequestSender sender_;
    std::shared_ptr<DirectWrite> direct_;
    TypeCache type_cache_;
    std::mutex encode_mutex_;
    BytesMut encode_buffer_;
};

class Client {
public:
    Client(RequestSender sender, SslMode ssl_mode, SslNegotiation ssl_negotiation, std::int32_t process_id,
           std::int32_t secret_key, std::shared_ptr<ReadyStatusCell> ready_status,
           std::shared_ptr<DirectWrite> direct = nullptr);
    Client(Client&&) noexcept = default;
    Client& operator=(Client&&) noexcept = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::shared_ptr<ClientInner>& inner() const noexcept { return inner_; }

    // The status of the last ReadyForQuery ('I' before the first); only
    // meaningful while is_closed() is false.
    char ready_status() const noexcept { return inner_ ? inner_->ready_status() : 'I'; }
    // How many commands the connection has completed after which the
    // statements it had prepared may be stale or gone (a schema change,
    // DISCARD, DEALLOCATE, the ROLLBACK of a block that changed the schema);
    // counted before their answers are handed over.
    std::uint64_t statement_invalidations() const noexcept { return inner_ ? inner_->statement_invalidations() : 0; }
    // True once the connection task has finished or is gone: every request
    // fails with kind Closed from then on.
    bool is_closed() const noexcept { return !inner_ || inner_->is_closed(); }
    // See ClientInner::mark_broken.
    void mark_broken() const noexcept {
        if (inner_) inner_->mark_broken();
    }

    // Recorded once the connection is ready; a cancel request needs it to
    // reach the same server the same way.
    void set_socket_settings(SocketSettings settings);
    const std::optional<SocketSettings>& socket_settings() const noexcept { return socket_settings_; }
    // A copy of what a cancel request needs; no exchange with the server.
    CancelToken cancel_token() const;
    // The same, built once: every cancellable statement arms a hook with
    // it, and one that is never fired should cost no copy of the address.
    const std::shared_ptr<const CancelToken>& shared_cancel_token() const noexcept { return shared_cancel_token_; }

    SslMode ssl_mode() const noexcept { return ssl_mode_; }
    SslNegotiation ssl_negotiation() const noexcept { return ssl_negotiation_; }
    std::int32_t process_id() const noexcept { return process_id_; }
    std::int32_t secret_key() const noexcept { return secret_key_; }

    // The request is queued before the returned awaitable first runs, so
    // requests leave in the order these calls are made.
    boost::asio::awaitable<WireResult<std::vector<SimpleQueryMessage>>> simple_query(std::string_view sql) const;
    boost::asio::awaitable<WireResult<void>> batch_execute(std::string_view sql) const;

private:
    std::shared_ptr<ClientInner> inner_;
    std::optional<SocketSettings> socket_settings_;
    std::shared_ptr<const CancelToken> shared_cancel_token_;
    SslMode ssl_mode_;
    SslNegotiation ssl_negotiation_;
    std::int32_t process_id_;
    std::int32_t secret_key_;
    // The connection's DirectWrite, for the cancel token.
    std::shared_ptr<const DirectWrite> writes_;
};

}  // namespace zun::wire
