#include "wire/connect/cancel_token.hpp"

#include "wire/connect/cancel_query.hpp"

namespace zun::wire {

// Not a coroutine itself: the free function's frame copies the token when
// it is called, so the awaitable stays valid after the token is gone.
boost::asio::awaitable<WireResult<void>> CancelToken::cancel_query(TlsConnector tls) const {
    return wire::cancel_query(*this, std::move(tls));
}

}  // namespace zun::wire
