/*
 * Renders a PoolError's text by its kind and offers the factory's error, held only for Backend, as
 * its cause.
 */
#include "core/pool/pool_error.hpp"

namespace zun::core {

std::string PoolError::to_string() const {
    switch (kind_) {
        case PoolErrorKind::WaitTimeout:
            return "Timeout occurred while waiting for a slot to become available";
        case PoolErrorKind::CreateTimeout:
            return "Timeout occurred while creating a new object";
        case PoolErrorKind::Backend:
            return "Error occurred while creating a new object: " + backend_->to_string();
        case PoolErrorKind::Closed:
            return "Pool has been closed";
    }
    // Reached only for a kind value outside the four enumerators; the text is then empty.
    return {};
}

const ErrorSource* PoolError::source() const noexcept {
    return backend_ ? &backend_->as_source() : nullptr;
}

}  // namespace zun::core
