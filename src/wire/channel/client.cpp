#include "wire/channel/client.hpp"

#include "wire/protocol/frontend_message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

namespace zun::wire {

namespace asio = boost::asio;

// --- TypeCache ---

std::optional<Statement> TypeCache::get(const std::optional<Statement> TypeCache::*slot) const {
    std::lock_guard lock(mutex_);
    return this->*slot;
}

void TypeCache::set(std::optional<Statement> TypeCache::*slot, Statement statement, std::uint64_t invalidations) {
    // Released outside the lock: dropping the last handle of a statement
    // queues its Close on the connection.
    std::optional<Statement> previous(std::move(statement));
    std::optional<Statement> dropped[3];
    {
        std::lock_guard lock(mutex_);
        // Prepared before a command that may have removed it, which another
        // lookup has seen already: the statement may be gone.
        if (invalidations < seen_invalidations_) return;
        if (invalidations > seen_invalidations_) take_statements_locked(invalidations, dropped);
        (this->*slot).swap(previous);
    }
}

void TypeCache::take_statements_locked(std::uint64_t invalidations, std::optional<Statement> (&into)[3]) {
    seen_invalidations_ = invalidations;
    into[0].swap(typeinfo_);
    into[1].swap(typeinfo_composite_);
    into[2].swap(typeinfo_enum_);
}

void TypeCache::forget_statements_if_invalidated(std::uint64_t invalidations) {
    std::optional<Statement> dropped[3];
    {
        std::lock_guard lock(mutex_);
        // The count only grows: a smaller one was read before the last forget.
        if (invalidations <= seen_invalidations_) return;
        take_statements_locked(invalidations, dropped);
    }
}

void TypeCache::forget_statements() {
    std::optional<Statement> dropped[3];
    std::lock_guard lock(mutex_);
    take_statements_locked(seen_invalidations_, dropped);
}

std::optional<Statement> TypeCache::typeinfo() const { return get(&TypeCache::typeinfo_); }
std::optional<Statement> TypeCache::typeinfo_composite() const { return get(&TypeCache::typeinfo_composite_); }
std::optional<Statement> TypeCache::typeinfo_enum() const { return get(&TypeCache::typeinfo_enum_); }
void TypeCache::set_typeinfo(Statement statement, std::uint64_t invalidations) {
    set(&TypeCache::typeinfo_, std::move(statement), invalidations);
}
void TypeCache::set_typeinfo_composite(Statement statement, std::uint64_t invalidations) {
    set(&TypeCache::typeinfo_composite_, std::move(statement), invalidations);
}
void TypeCache::set_typeinfo_enum(Statement statement, std::uint64_t invalidations) {
    set(&TypeCache::typeinfo_enum_, std::move(statement), invalidations);
}

std::optional<PgType> TypeCache::cached_type(std::uint32_t oid) const {
    std::lock_guard lock(mutex_);
    const auto it = types_.find(oid);
    if (it == types_.end()) return std::nullopt;
    return it->second;
}

void TypeCache::set_type(std::uint32_t oid, PgType type) {
    std::lock_guard lock(mutex_);
    types_.insert_or_assign(oid, std::move(type));
}

// --- Responses ---

std::optional<WireResult<backend::Message>> Responses::next_in_batch() {
    auto decoded = batch_.next();
    if (!decoded) return WireResult<backend::Message>(Error::parse(std::move(decoded).error()));
    if (!*decoded) return std::nullopt;
    backend::Message& message = **decoded;
    if (const auto* error = std::get_if<backend::ErrorResponse>(&message))
        return WireResult<backend::Message>(Error::db(error->fields.view()));
    return WireResult<backend::Message>(std::move(message));
}

bool Responses::next_arrived() {
    while (batch_.empty()) {
        auto batch = receiver_.try_receive();
        if (!batch) return false;
        batch_ = std::move(*batch);
    }
    return true;
}

asio::awaitable<WireResult<backend::Message>> Responses::next() {
    for (;;) {
        if (auto message = next_in_batch()) co_return std::move(*message);
        auto [ec, batch] = co_await receiver_.receive(asio::as_tuple(asio::use_awaitable));
        // A cancelled wait took nothing; the answer is still owed to us, but
        // the operation that wanted it has given up on it.
        if (ec) co_return Error::closed();
        // The end; one that came early says why when the connection knew.
        if (!batch) co_return Error::closed(receiver_.close_cause());
        batch_ = std::move(*batch);
    }
}

asio::awaitable<Error> Responses::settle_error(Error error) {
    if (error.kind() != ErrorKind::Db) co_return error;
    for (;;) {
        auto message = co_await next();
        if (message && std::holds_alternative<backend::ReadyForQuery>(*message)) break;
        // A further server error belongs to the same answer; anything else
        // means the answer has ended without its ReadyForQuery.
        if (!message && message.error().kind() != ErrorKind::Db) break;
    }
    co_return error;
}

// --- ClientInner ---

ClientInner::ClientInner(RequestSender sender, std::shared_ptr<ReadyStatusCell> ready_status,
                         std::shared_ptr<DirectWrite> direct)
    : ready_status_(std::move(ready_status)), sender_(std::move(sender)), direct_(std::move(direct)) {}

WireResult<Responses> ClientInner::send(RequestMessages messages) const {
    return send_request(std::move(messages), true);
}

WireResult<Responses> ClientInner::send_request(RequestMessages messages, bool awaited) const {
    auto [response_sender, response_receiver] = make_response_channel();
    Request request{std::move(messages), std::move(response_sender)};
    // A refused request stays in `request` and is dropped here, closing a
    // COPY channel it carried.
    if (!direct_) {
        if (!sender_.send(std::move(request))) return Error::closed();
        return Responses(std::move(response_receiver));
    }
    const std::uint64_t number = direct_->submit(std::move(request), sender_);
    if (number == 0) return Error::closed();
    if (awaited) {
        std::uint64_t recorded = last_awaited_.load(std::memory_order_relaxed);
        while (recorded < number && !last_awaited_.compare_exchange_weak(recorded, number, std::memory_order_release,
                                                                          std::memory_order_relaxed)) {
        }
    }
    return Responses(std::move(response_receiver));
}

bool ClientInner::answers_read() const noexcept {
    return direct_ && direct_->answers().answered(last_awaited_.load(std::memory_order_acquire));
}

bool ClientInner::answers_pending() const noexcept {
    return direct_ && direct_->answers().still_coming(last_awaited_.load(std::memory_order_acquire));
}

bool ClientInner::when_answers_read(std::function<void()> then) const {
    if (!direct_) return false;
    return direct_->answers().when_answered(last_awaited_.load(std::memory_order_acquire), std::move(then));
}

void ClientInner::close_statement(std::string_view name) noexcept {
    try {
        auto request = with_encode_buffer([name](BytesMut& out) -> WireResult<void> {
            if (auto r = frontend::close('S', name, out); !r) return r;
            frontend::sync(out);
            return {};
        });
        if (!request) return;
        // The Responses is dropped at once: the connection task discards the
        // answer, which nobody waits for.
        (void)send_request(RequestMessages::single(std::move(*request)), false);
    } catch (...) {
        // Out of memory while dropping a handle: the server keeps the
        // statement until the connection ends, which is harmless.
    }
}

// --- Client ---

Client::Client(RequestSender sender, SslMode ssl_mode, SslNegotiation ssl_negotiation, std::int32_t process_id,
               std::int32_t secret_key, std::shared_ptr<ReadyStatusCell> ready_status,
               std::shared_ptr<DirectWrite> direct)
    : inner_(std::make_shared<ClientInner>(std::move(sender), std::move(ready_status), direct)),
      ssl_mode_(ssl_mode),
      ssl_negotiation_(ssl_negotiation),
      process_id_(process_id),
      secret_key_(secret_key),
      writes_(std::move(direct)) {
    shared_cancel_token_ = std::make_shared<const CancelToken>(cancel_token());
}

void Client::set_socket_settings(SocketSettings settings) {
    socket_settings_ = std::move(settings);
    shared_cancel_token_ = std::make_shared<const CancelToken>(cancel_token());
}

CancelToken Client::cancel_token() const {
    return CancelToken{socket_settings_, ssl_mode_, ssl_negotiation_, process_id_, secret_key_, writes_};
}

}  // namespace zun::wire
