#include "core/sessions/end_open_copies.hpp"

#include <utility>

namespace zun::core {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> end_open_copies(SessionSlot& slot, CopyEndedBy by, EndedCopies& ended) {
    for (const auto& copy : slot.open_copies()) {
        const LeftOpenCopyEnd end = co_await copy->end_left_open(by);
        if (end == LeftOpenCopyEnd::was_over) continue;
        ended.any = true;
        if (end == LeftOpenCopyEnd::aborted) ended.aborted_copy_in = true;
    }
}

}  // namespace

asio::awaitable<PinLockedCopiesEnded> lock_ending_open_copies(SessionSlot& slot, CopyEndedBy by) {
    PinLockedCopiesEnded locked;
    if (!slot.finished()) co_await end_open_copies(slot, by, locked.ended);
    locked.guard = co_await slot.mutex().lock();
    // A step of a COPY given up (Ctrl-C) while this waited for it gives the
    // pin up: checkout() then discards the connection, and nothing is left
    // to end.
    if (slot.checkout()) co_await end_open_copies(slot, by, locked.ended);
    co_return locked;
}

}  // namespace zun::core
