/*
 * Reads the opening of a COPY's answer. It checks for ParseComplete and then BindComplete, in that
 * order, and hands back the next message unchecked so the caller can see which COPY mode began.
 */
#include "wire/statements/copy_start.hpp"

#include <utility>
#include <variant>

namespace zun::wire {

boost::asio::awaitable<WireResult<backend::Message>> copy_start_answer(Responses& responses) {
    auto parsed = co_await responses.next();
    if (!parsed) co_return std::move(parsed).error();
    if (!std::holds_alternative<backend::ParseComplete>(*parsed)) co_return Error::unexpected_message();
    auto bound = co_await responses.next();
    if (!bound) co_return std::move(bound).error();
    if (!std::holds_alternative<backend::BindComplete>(*bound)) co_return Error::unexpected_message();
    co_return co_await responses.next();
}

}  // namespace zun::wire
