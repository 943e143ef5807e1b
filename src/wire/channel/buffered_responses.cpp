/*
 * Holds the rest of one answer, either in a vector read through the index held_next_ or still in
 * its Responses. When a message must be awaited, next() hands back Responses::next's awaitable
 * without adding a frame of its own. try_next and the DataRow takers read only what is already at
 * hand. take_held_error lets a caller that used read_to_end see the error that ended the answer
 * without walking through the held messages.
 */
#include "wire/channel/buffered_responses.hpp"

#include <variant>

namespace zun::wire {

namespace asio = boost::asio;

WireResult<backend::Message> BufferedResponses::pop_held() {
    WireResult<backend::Message> message = std::move(held_[held_next_]);
    // After the last of, for example, three held messages is read, held_next_ reaches 3. The
    // vector is then cleared and the index reset, so later calls go to responses_.
    if (++held_next_ == held_.size()) {
        held_.clear();
        held_next_ = 0;
    }
    return message;
}

namespace {

// Wraps a value already at hand in an awaitable, so next() can return one without itself being a
// coroutine.
asio::awaitable<WireResult<backend::Message>> ready(WireResult<backend::Message> message) { co_return message; }

}  // namespace

asio::awaitable<WireResult<backend::Message>> BufferedResponses::next() {
    if (held_next_ != held_.size()) return ready(pop_held());
    if (!responses_) return ready(Error::closed());
    return responses_->next();
}

std::optional<WireResult<backend::Message>> BufferedResponses::try_next() {
    if (held_next_ != held_.size()) return pop_held();
    if (!responses_) return WireResult<backend::Message>(Error::closed());
    return responses_->next_in_batch();
}

// The caller ensures held_[held_next_] exists. An error or a message other than a DataRow is left
// in place.
bool BufferedResponses::take_held_data_row(Bytes& fields, std::uint16_t& count) noexcept {
    WireResult<backend::Message>& front = held_[held_next_];
    if (!front) return false;
    auto* row = std::get_if<backend::DataRow>(&*front);
    if (row == nullptr) return false;
    count = row->len();
    fields = row->take_buffer();
    (void)pop_held();
    return true;
}

asio::awaitable<void> BufferedResponses::read_to_end() {
    if (!responses_) co_return;
    for (;;) {
        WireResult<backend::Message> message = co_await responses_->next();
        const bool last = !message || std::holds_alternative<backend::ReadyForQuery>(*message);
        held_.push_back(std::move(message));
        if (last) break;
    }
    responses_.reset();
}

std::optional<Error> BufferedResponses::take_held_error() {
    // read_to_end holds at most one error, always as its last message. Nothing is taken when no
    // held message is left unread or the last one is not an error.
    if (held_next_ == held_.size() || held_.back()) return std::nullopt;
    Error error = std::move(held_.back()).error();
    held_.clear();
    held_next_ = 0;
    return error;
}

}  // namespace zun::wire
