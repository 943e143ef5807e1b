#pragma once
// Socket and TLS operations report boost::system::error_code; the engine and
// connection set-up speak IoError. One mapping keeps the texts consistent.

#include "wire/errors/io_error.hpp"

#include <boost/system/error_code.hpp>

namespace zun::wire {

// Operating-system errors keep their number (IoError::from_errno); the end of
// the stream where more was needed is UnexpectedEof "unexpected end of file";
// a TLS peer that closed the socket without close_notify is UnexpectedEof;
// TLS library errors carry the library's reason text. Requires a failure
// (`error` is not success).
IoError io_error_from_asio(const boost::system::error_code& error);

}  // namespace zun::wire
