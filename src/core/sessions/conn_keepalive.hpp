#pragma once
// What a COPY object holds for its server connection: a checkout taken from
// the pool for that COPY alone (Owned), or the mark of a COPY on a
// PgTransaction's pin (Pinned), which never locks the slot nor takes its
// checkout: commit, rollback and release keep owning it.

#include "core/operations/interrupt_arm.hpp"
#include "core/pool/pooled_client.hpp"
#include "core/sessions/session_slot.hpp"

#include <variant>

namespace zun::core {

using ConnKeepalive = std::variant<PooledClient, PinnedCopyMark>;

// The CancelRequest of the COPY's connection, for a step of the open COPY:
// the server runs the COPY already, so the request goes at once.
inline CancelTarget keepalive_cancel_target(const ConnKeepalive& keepalive) {
    const auto* owned = std::get_if<PooledClient>(&keepalive);
    CancelTarget target =
        owned != nullptr ? cancel_target_of(*owned) : std::get<PinnedCopyMark>(keepalive).cancel_target();
    target.start = StatementStart::running;
    return target;
}

// For a COPY step whose blocking call was given up: the connection serves
// nothing more. An own checkout is discarded; a pin, whose lock the COPY
// does not hold, is given up from outside it (interrupt_unlocked).
inline void give_up_keepalive(ConnKeepalive& keepalive) noexcept {
    if (auto* owned = std::get_if<PooledClient>(&keepalive))
        owned->discard();
    else
        std::get<PinnedCopyMark>(keepalive).slot().interrupt_unlocked();
}

// What a COPY object dropped unfinished gives up (see give_up_ticket.hpp):
// its own checkout, whose end nobody waits for any more. A COPY on a pin
// gives nothing up: the pin's transaction still holds the connection.
inline GiveUpTicket abandoned_copy_ticket(const ConnKeepalive& keepalive) {
    const auto* owned = std::get_if<PooledClient>(&keepalive);
    return owned != nullptr ? owned->give_up_ticket() : GiveUpTicket{};
}

// The COPY's end leaves no status to wait for (PinnedCopyMark::settle); an
// own checkout needs nothing.
inline void settle_keepalive(ConnKeepalive& keepalive) noexcept {
    if (auto* mark = std::get_if<PinnedCopyMark>(&keepalive)) mark->settle();
}

// Whether the COPY's rows are committed when its end reaches the server: on
// a checkout of its own, or on a pin with no transaction block open.
inline bool copy_commits_at_end(const ConnKeepalive& keepalive) noexcept {
    const auto* mark = std::get_if<PinnedCopyMark>(&keepalive);
    return mark == nullptr || !mark->block_open();
}

// How the COPY's object names the `command` on its pin that ended it.
inline CopyEndedBy copy_ended_by(const ConnKeepalive& keepalive, CopyEndedBy command) noexcept {
    const auto* mark = std::get_if<PinnedCopyMark>(&keepalive);
    return mark != nullptr ? mark->ended_by(command) : command;
}

// Arms one step of an open COPY held by `session` (a CopyInSessionPtr or an
// optional CopyOutSession): a call given up while it runs sends the COPY's
// CancelRequest, gives the connection up, ends the session and then runs
// `and_then` (noexcept), for what its object reports afterwards.
template <class Session, class AndThen = void (*)() noexcept>
auto arm_copy_step(Session& session, AndThen and_then = [] noexcept {}) {
    return InterruptScope([&session] { return keepalive_cancel_target(session->keepalive); },
                          [&session, and_then]() noexcept {
        if (!session) return;
        give_up_keepalive(session->keepalive);
        session.reset();
        and_then();
    });
}

}  // namespace zun::core
