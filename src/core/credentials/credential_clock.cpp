/*
 * Supplies the real clocks behind CredentialClock as one shared instance.
 */
#include "core/credentials/credential_clock.hpp"

namespace zun::core {

namespace {

class SystemClock final : public CredentialClock {
public:
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<const CredentialClock> system_credential_clock() {
    // A function-local static: built once on first call, then shared by every caller.
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

}  // namespace zun::core
