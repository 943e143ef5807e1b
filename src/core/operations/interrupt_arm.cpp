#include "core/operations/interrupt_arm.hpp"

#include <utility>

namespace zun::core {

CancelTarget cancel_target_of(const PooledClient& checkout) {
    return CancelTarget{checkout.client().shared_cancel_token(), checkout.cancel_tls(), checkout.give_up_ticket()};
}

void InterruptArm::arm(CancelTarget target) {
    // Without a TLS setting no CancelRequest can go out; the call's give-up
    // still ends the connection's use, which given_up() reports.
    if (target.tls)
        (void)install_cancel_hook(*cell_, std::move(target.token), std::move(*target.tls), std::move(target.ticket),
                                  target.start);
}

InterruptArm::~InterruptArm() {
    if (cell_ != nullptr) clear_cancel_hook(*cell_);
}

bool InterruptArm::given_up() const { return cell_ != nullptr && cell_->is_cancelled(); }

}  // namespace zun::core
