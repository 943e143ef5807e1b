#pragma once
// Why a pool checkout gave no connection. The text is the failure's own; when
// the connection factory failed, its client error is the cause, so a
// cause-chain walk goes on to the reason the connection could not be opened.

#include "common/error_source.hpp"
#include "wire/errors/error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zun::core {

enum class PoolErrorKind : std::uint8_t {
    WaitTimeout,    // no free place within the wait limit
    CreateTimeout,  // a new connection was not ready within the creation limit
    Backend,        // the connection factory failed
    Closed,         // the pool has been closed
};

class PoolError final : public ErrorSource {
public:
    static PoolError wait_timeout() { return PoolError(PoolErrorKind::WaitTimeout); }
    static PoolError create_timeout() { return PoolError(PoolErrorKind::CreateTimeout); }
    static PoolError closed() { return PoolError(PoolErrorKind::Closed); }
    static PoolError backend(wire::Error error) { return PoolError(std::move(error)); }

    PoolErrorKind kind() const noexcept { return kind_; }
    // The factory's error; nullptr unless kind() is Backend.
    const wire::Error* backend_error() const noexcept { return backend_ ? &*backend_ : nullptr; }

    // "Timeout occurred while waiting for a slot to become available",
    // "Timeout occurred while creating a new object",
    // "Error occurred while creating a new object: <factory error>" or
    // "Pool has been closed".
    std::string to_string() const override;
    // The factory's error for Backend, else nullptr.
    const ErrorSource* source() const noexcept override;

private:
    explicit PoolError(PoolErrorKind kind) noexcept : kind_(kind) {}
    explicit PoolError(wire::Error error) noexcept
        : kind_(PoolErrorKind::Backend), backend_(std::move(error)) {}

    PoolErrorKind kind_;
    std::optional<wire::Error> backend_;
};

}  // namespace zun::core
