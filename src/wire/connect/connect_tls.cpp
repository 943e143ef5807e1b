/*
 * Carries a freshly connected socket through TLS negotiation. Both public connect_tls overloads
 * forward to one template, negotiate, which settles the sslmode and sslnegotiation cases and runs
 * the one-byte SSLRequest exchange unless negotiation is direct. It then passes a TCP socket that
 * has a host name to handshake. handshake checks the name, asks the target's connector for a
 * session, runs the client handshake and packs the stream with the certificate's channel-binding
 * hash into a PgStream. Failures to write the request or read its answer are kind Io; the others
 * are kind Tls, with handshake failures reworded by handshake_failure.
 */
#include "wire/connect/connect_tls.hpp"

#include "wire/errors/asio_error.hpp"
#include "common/bytes.hpp"
#include "wire/auth/channel_binding.hpp"
#include "wire/protocol/frontend_message.hpp"
#include "wire/errors/openssl_error.hpp"
#include "wire/connect/server_name.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <type_traits>

namespace zun::wire {

namespace {

namespace asio = boost::asio;
// Completions arrive as error tuples instead of exceptions, so every step checks its error_code
// itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The two overloads make a plain message or an Io failure the cause of a kind-Tls error.
Error tls_error(const char* text) { return Error::tls(make_message_error(text)); }

Error tls_error(IoError cause) { return Error::tls(std::make_unique<IoError>(std::move(cause))); }

// The server's answer to the SSLRequest, or the Io failure of the exchange.
template <class Socket>
asio::awaitable<Result<unsigned char, IoError>> ssl_request_exchange(Socket& socket) {
    // The SSLRequest has a fixed length of 8 bytes, its length field and request code.
    BytesMut encoded(8);
    frontend::ssl_request(encoded);
    asio::const_buffer request = asio::buffer(encoded.data(), encoded.size());
    // A partial write advances the buffer by the n bytes taken, and the loop repeats until the
    // whole request is out.
    while (request.size() > 0) {
        auto [error, n] = co_await socket.async_write_some(request, kTuple);
        // An error that comes with some bytes written still counts those bytes, so an error is
        // reported only on a write that took nothing.
        if (error && n == 0) {
            co_return io_error_from_asio(error);
        }
        if (n == 0) {
            co_return IoError::write_zero("failed to write whole buffer");
        }
        request += n;
    }
    // One byte and no more: what follows an 'S' belongs to the handshake.
    unsigned char answer = 0;
    // A read that returns no byte and no error is simply retried.
    while (true) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(&answer, 1), kTuple);
        if (n == 1) {
            co_return answer;
        }
        // eof before the byte means the server closed the connection without answering.
        if (error == asio::error::eof) {
            co_return IoError::unexpected_eof("early eof");
        }
        if (error) {
            co_return io_error_from_asio(error);
        }
    }
}

// The handshake failure as the TLS error's cause. A verification failure
// says which check failed rather than only that one did.
IoError handshake_failure(const boost::system::error_code& error, SSL* session) {
    // Both forms of an early end during the handshake, a plain eof or a truncated TLS stream,
    // become UnexpectedEof.
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
        return IoError::unexpected_eof("tls handshake eof");
    }
    // The error value packs OpenSSL's library and reason, and only the certificate-verify reason
    // is checked. SSL_get_verify_result then names the X509 check that failed, spelled out by
    // X509_verify_cert_error_string.
    if (error.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(error.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        const long result = SSL_get_verify_result(session);
        if (result != X509_V_OK) {
            return IoError(IoErrorCategory::Other,
                           std::string("certificate verify failed: ") +
                               X509_verify_cert_error_string(result));
        }
    }
    // Any other failure keeps Asio's own error as the cause.
    return io_error_from_asio(error);
}

asio::awaitable<WireResult<PgStream>> handshake(PgStream::TcpSocket socket, const TlsTarget& target) {
    // The host name must parse before a session exists, so a bad name fails without any TLS
    // traffic.
    const auto name = ServerName::parse(target.host_name);
    if (!name) {
        co_return tls_error(IoError::invalid_input("invalid dns name"));
    }
    // A failure of new_session becomes the cause of the Tls error.
    auto session = target.connector.new_session(*name);
    if (!session) {
        co_return tls_error(std::move(session).error());
    }
    // The stream takes over the session.
    PgStream::TlsStream stream(std::move(socket), session->release());
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (error) {
        co_return tls_error(handshake_failure(error, stream.native_handle()));
    }
    // The certificate the handshake accepted provides the tls-server-end-point data that SCRAM
    // channel binding uses later through the PgStream.
    auto binding = tls_server_end_point_hash(SSL_get0_peer_certificate(stream.native_handle()));
    co_return PgStream(std::move(stream), std::move(binding));
}

template <class Socket>
asio::awaitable<WireResult<PgStream>> negotiate(Socket socket, SslMode ssl_mode,
                                                SslNegotiation ssl_negotiation, TlsTarget target,
                                                bool has_hostname) {
    // Only a TcpSocket can become a TlsStream, so this flag decides at compile time whether
    // handshake can be reached.
    constexpr bool kTcp = std::is_same_v<Socket, PgStream::TcpSocket>;
    // Disable returns the plain stream before anything is written.
    if (ssl_mode == SslMode::Disable) {
        co_return PgStream(std::move(socket));
    }
    // Direct skips the SSLRequest. Only Prefer is refused here, so Require with Direct reaches the
    // handshake at once.
    if (ssl_negotiation == SslNegotiation::Direct) {
        if (ssl_mode == SslMode::Prefer) {
            co_return tls_error(
                "weak sslmode \"prefer\" may not be used with sslnegotiation=direct (use \"require\")");
        }
    } else {
        auto answer = co_await ssl_request_exchange(socket);
        if (!answer) {
            co_return Error::io(std::move(answer).error());
        }
        // Only 'N' means "no TLS here": any other byte comes from a server
        // that cannot be trusted with a plain-text fall-back (one that failed
        // before authenticating itself, or not a PostgreSQL server at all).
        if (*answer == 'N') {
            // 'N' keeps the socket plain only under Prefer; any other mode refuses.
            if (ssl_mode == SslMode::Prefer) {
                co_return PgStream(std::move(socket));
            }
            co_return tls_error("server does not support TLS");
        }
        // An 'E' is refused without reading the error message that follows it.
        if (*answer == 'E') co_return tls_error("server sent an error response during SSL exchange");
        // Any other byte is shown in hex: 'H' (0x48), for example, gives "received invalid
        // response to SSL negotiation: 0x48".
        if (*answer != 'S') {
            co_return tls_error(IoError::invalid_data(
                fmt::format("received invalid response to SSL negotiation: 0x{:02x}", *answer)));
        }
    }
    // For a Unix socket this block is compiled out, so every path that reaches it ends in the
    // error below.
    if constexpr (kTcp) {
        if (has_hostname) {
            co_return co_await handshake(std::move(socket), target);
        }
    }
    // A Unix-domain socket has no host name to make a handshake for.
    co_return tls_error("no hostname provided for TLS handshake");
}

}  // namespace

// Both overloads only forward, so the TCP and Unix instantiations of negotiate share one body.
asio::awaitable<WireResult<PgStream>> connect_tls(PgStream::TcpSocket socket, SslMode ssl_mode,
                                                  SslNegotiation ssl_negotiation, TlsTarget target,
                                                  bool has_hostname) {
    co_return co_await negotiate(std::move(socket), ssl_mode, ssl_negotiation, std::move(target),
                                 has_hostname);
}

asio::awaitable<WireResult<PgStream>> connect_tls(PgStream::UnixSocket socket, SslMode ssl_mode,
                                                  SslNegotiation ssl_negotiation, TlsTarget target,
                                                  bool has_hostname) {
    co_return co_await negotiate(std::move(socket), ssl_mode, ssl_negotiation, std::move(target),
                                 has_hostname);
}

}  // namespace zun::wire
