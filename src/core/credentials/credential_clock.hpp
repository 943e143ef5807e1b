#pragma once
// The two clocks the credential cache reads: the monotonic one for its own
// schedule and the wall clock for expiry times a provider states. Behind an
// interface so that the schedule can be tested without waiting.

#include "core/credentials/credential.hpp"

#include <memory>

namespace zun::core {

class CredentialClock {
public:
    virtual ~CredentialClock() = default;
    virtual SteadyTime steady_now() const = 0;
    virtual WallTime wall_now() const = 0;
};

// The process clocks (std::chrono::steady_clock and system_clock).
std::shared_ptr<const CredentialClock> system_credential_clock();

}  // namespace zun::core
