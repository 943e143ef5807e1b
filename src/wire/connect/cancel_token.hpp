#pragma once
// What a CancelRequest needs to reach the backend running a connection's
// statement: where and how that connection was opened, and the backend's
// process id and secret key from BackendKeyData. A plain value; taking one
// involves no exchange with the server.

#include "wire/config/config.hpp"
#include "wire/errors/error.hpp"
#include "wire/config/socket_settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace zun::wire {

class DirectWrite;
class TlsConnector;

struct CancelToken {
    // Unset when the Client was never given its socket settings; the cancel
    // request then fails without opening anything.
    std::optional<SocketSettings> socket_settings;
    SslMode ssl_mode = SslMode::Prefer;
    SslNegotiation ssl_negotiation = SslNegotiation::Postgres;
    // Both 0 when the server sent no BackendKeyData; it ignores such a request.
    std::int32_t process_id = 0;
    std::int32_t secret_key = 0;
    // How far the connection's requests have been written (null when
    // nobody records it): the request waits for its statement's bytes.
    std::shared_ptr<const DirectWrite> writes;

    // Sends the CancelRequest over a new connection to the recorded address,
    // negotiating TLS as the cancelled connection did, and waits for the
    // other side to close that connection; its effect shows only on the
    // cancelled connection. Kind Connect with
    // "unknown host" when no socket settings were recorded.
    boost::asio::awaitable<WireResult<void>> cancel_query(TlsConnector tls) const;
};

}  // namespace zun::wire
