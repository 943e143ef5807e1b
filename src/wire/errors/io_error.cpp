/*
 * Builds the Os-category IoError from an errno value, keeping the number for os_error().
 */
#include "wire/errors/io_error.hpp"

#include "common/os_error.hpp"

namespace zun::wire {

IoError IoError::from_errno(int error_number) {
    IoError error(IoErrorCategory::Os, os_error_text(error_number));
    error.os_error_ = error_number;
    return error;
}

}  // namespace zun::wire
