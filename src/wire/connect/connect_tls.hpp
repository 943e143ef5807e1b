#pragma once
// The first step on every new server socket, for a normal connection and for
// a cancel request alike: apply the sslmode and sslnegotiation settings,
// exchange the SSLRequest when asked to, and perform the TLS handshake.
//
//   Disable            plain at once, nothing written
//   Prefer + Direct    refused
//   Prefer + Postgres  SSLRequest; 'S' -> handshake, any other byte -> plain
//   Require + Postgres SSLRequest; 'S' -> handshake, any other byte -> refused
//   Require + Direct   handshake at once
//
// A failed handshake never falls back to plain text.

#include "wire/config/config.hpp"
#include "wire/errors/error.hpp"
#include "wire/connect/pg_stream.hpp"
#include "wire/connect/tls_connector.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace zun::wire {

// Whom a connect attempt makes a handshake with: the driver's connector and
// the TLS host name (empty when there is none). The name is only checked when
// a handshake starts.
//
// Not an aggregate on purpose: g++ 12 destroys a brace-initialised aggregate
// temporary twice when it appears inside a co_await expression, e.g.
// `co_await connect_tls(..., TlsTarget{connector, host}, ...)`.
struct TlsTarget {
    TlsTarget(TlsConnector connector_, std::string host_name_)
        : connector(std::move(connector_)), host_name(std::move(host_name_)) {}

    TlsConnector connector;
    std::string host_name;
};

// Errors: kind Tls with cause "weak sslmode \"prefer\" may not be used with
// sslnegotiation=direct (use \"require\")", "server does not support TLS",
// "no hostname provided for TLS handshake", InvalidInput "invalid dns name",
// or the handshake failure; kind Io when the SSLRequest cannot be written or
// its answer read ("early eof" when the server closes first). Nothing beyond
// the one answer byte is read before the handshake.
boost::asio::awaitable<WireResult<PgStream>> connect_tls(PgStream::TcpSocket socket, SslMode ssl_mode,
                                                         SslNegotiation ssl_negotiation,
                                                         TlsTarget target, bool has_hostname);

// A Unix-domain socket never carries TLS: it is treated as having no host
// name whatever `has_hostname` says, so an 'S' answer (or Direct) fails with
// "no hostname provided for TLS handshake".
boost::asio::awaitable<WireResult<PgStream>> connect_tls(PgStream::UnixSocket socket, SslMode ssl_mode,
                                                         SslNegotiation ssl_negotiation,
                                                         TlsTarget target, bool has_hostname);

}  // namespace zun::wire
