#pragma once
// A scripted server on a loopback TCP port for the stream and negotiation
// tests: the test writes the server's side as one coroutine and the client's
// as another, and runs both on one io_context (one thread, so no locks).

#include "wire/connect/openssl_handle.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace zun::wire::test {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

inline constexpr std::string_view kSslRequestBytes{"\x00\x00\x00\x08\x04\xd2\x16\x2f", 8};

class Loopback {
public:
    Loopback() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {}

    asio::io_context& io() { return io_; }

    awaitable<tcp::socket> accept() { co_return co_await acceptor_.async_accept(use_awaitable); }

    awaitable<tcp::socket> connect() {
        tcp::socket socket(io_);
        co_await socket.async_connect(acceptor_.local_endpoint(), use_awaitable);
        co_return socket;
    }

    // Starts a coroutine; an exception it throws leaves run() at once.
    template <class F>
    void spawn(F&& body) {
        asio::co_spawn(io_, std::forward<F>(body), [](std::exception_ptr error) {
            if (error) {
                std::rethrow_exception(error);
            }
        });
    }

    void run() { io_.run(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
};

template <class Stream>
awaitable<std::string> read_exactly(Stream& stream, std::size_t n) {
    std::string data(n, '\0');
    co_await asio::async_read(stream, asio::buffer(data), use_awaitable);
    co_return data;
}

// Everything until the peer ends the stream (or fails).
template <class Stream>
awaitable<std::string> read_to_end(Stream& stream) {
    std::string data;
    char buffer[4096];
    while (true) {
        auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer),
                                                          asio::as_tuple(use_awaitable));
        data.append(buffer, n);
        if (error) {
            co_return data;
        }
    }
}

template <class Stream>
awaitable<void> write_text(Stream& stream, std::string_view text) {
    co_await asio::async_write(stream, asio::buffer(text.data(), text.size()), use_awaitable);
}

// A TLS server configuration presenting `cert` with `key`.
inline asio::ssl::context server_tls_context(X509* cert, EVP_PKEY* key) {
    asio::ssl::context context(asio::ssl::context::tls_server);
    if (SSL_CTX_use_certificate(context.native_handle(), cert) != 1 ||
        SSL_CTX_use_PrivateKey(context.native_handle(), key) != 1) {
        throw std::runtime_error("server certificate refused");
    }
    return context;
}

}  // namespace zun::wire::test
