/*
 * Translates a boost error code into IoError. Operating-system errors keep their number, end of
 * stream and a truncated TLS stream become UnexpectedEof, OpenSSL codes get their reason text, and
 * anything else keeps boost's message.
 */
#include "wire/errors/asio_error.hpp"

#include "wire/errors/openssl_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace zun::wire {

IoError io_error_from_asio(const boost::system::error_code& error) {
    const auto& category = error.category();
    if (category == boost::system::system_category() ||
        category == boost::system::generic_category()) {
        return IoError::from_errno(error.value());
    }
    if (error == boost::asio::error::eof) {
        return IoError::unexpected_eof("unexpected end of file");
    }
    if (error == boost::asio::ssl::error::stream_truncated) {
        return IoError::unexpected_eof("peer closed connection without sending TLS close_notify");
    }
    // Values in the SSL category are OpenSSL error codes, which are turned into the library's
    // reason text.
    if (category == boost::asio::error::get_ssl_category()) {
        return IoError(IoErrorCategory::Other,
                       openssl_reason_text(static_cast<unsigned long>(error.value())));
    }
    return IoError(IoErrorCategory::Other, error.message());
}

}  // namespace zun::wire
