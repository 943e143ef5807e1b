/*
 * Serves an answer's messages from held_ first, then from responses_. read_to_end moves the rest
 * of the answer into held_ and drops the channel, so once held_ is empty, next() gives kind
 * Closed.
 */
#include "wire/buffered_responses.hpp"

#include <variant>

namespace zun::wire {

namespace asio = boost::asio;

asio::awaitable<WireResult<backend::Message>> BufferedResponses::next() {
    if (!held_.empty()) {
        WireResult<backend::Message> message = std::move(held_.front());
        held_.pop_front();
        co_return message;
    }
    if (!responses_) co_return Error::closed();
    co_return co_await responses_->next();
}

asio::awaitable<void> BufferedResponses::read_to_end() {
    if (!responses_) co_return;
    for (;;) {
        WireResult<backend::Message> message = co_await responses_->next();
        // An error also ends the answer. It is held as the last message, so the reader meets it in
        // order.
        const bool last = !message || std::holds_alternative<backend::ReadyForQuery>(*message);
        held_.push_back(std::move(message));
        if (last) break;
    }
    responses_.reset();
}

}  // namespace zun::wire
