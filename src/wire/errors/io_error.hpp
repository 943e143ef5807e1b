#pragma once
// An I/O-style error: a category and a message. It is the cause of the client
// error kinds Io, Parse, Encode and Connect, and the failure value of the
// message decoder and of DbError::parse.

#include "common/error_source.hpp"

#include <string>

namespace zun::wire {

enum class IoErrorCategory {
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    WriteZero,
    TimedOut,
    PermissionDenied,
    Os,  // an operating-system error number, see IoError::os_error()
    Other,
};

class IoError final : public ErrorSource {
public:
    IoError(IoErrorCategory category, std::string message)
        : category_(category), message_(std::move(message)) {}

    // Category Os; the text is "<system text> (os error N)".
    static IoError from_errno(int error_number);
    static IoError invalid_input(std::string message) {
        return {IoErrorCategory::InvalidInput, std::move(message)};
    }
    static IoError invalid_data(std::string message) {
        return {IoErrorCategory::InvalidData, std::move(message)};
    }
    static IoError unexpected_eof(std::string message) {
        return {IoErrorCategory::UnexpectedEof, std::move(message)};
    }
    static IoError write_zero(std::string message) {
        return {IoErrorCategory::WriteZero, std::move(message)};
    }
    static IoError timed_out(std::string message) {
        return {IoErrorCategory::TimedOut, std::move(message)};
    }
    static IoError permission_denied(std::string message) {
        return {IoErrorCategory::PermissionDenied, std::move(message)};
    }

    IoErrorCategory category() const noexcept { return category_; }
    // The error number for category Os, else 0.
    int os_error() const noexcept { return os_error_; }
    const std::string& message() const noexcept { return message_; }
    std::string to_string() const override { return message_; }

private:
    IoErrorCategory category_;
    std::string message_;
    int os_error_ = 0;
};

}  // namespace zun::wire
