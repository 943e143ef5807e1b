#pragma once
// Why a non-waiting channel call did not move an item. A suspended waiter
// learns the same things from its completion instead (an empty optional for
// the end of the stream, false for a receiver that is gone).

namespace zun {

enum class TryReceiveError : unsigned char {
    empty,   // nothing queued yet; more may come
    closed,  // nothing queued and nothing will come any more
};

enum class TrySendError : unsigned char {
    full,    // the receiver still has to take earlier items; the item stays with the caller
    closed,  // the receiver is gone; the item stays with the caller
};

}  // namespace zun
