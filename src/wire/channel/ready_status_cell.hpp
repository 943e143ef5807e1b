#pragma once
// The transaction status of a connection as its last ReadyForQuery reported
// it: 'I' idle, 'T' inside a transaction block, 'E' inside a failed one.
// The connection task is the only writer; the pool reads it on every checkout
// and return, so a read is a single atomic load, without a lock or a round
// trip.

#include <atomic>
#include <memory>

namespace zun::wire {

class ReadyStatusCell {
public:
    ReadyStatusCell() noexcept = default;
    explicit ReadyStatusCell(char status) noexcept : status_(status) {}
    ReadyStatusCell(const ReadyStatusCell&) = delete;
    ReadyStatusCell& operator=(const ReadyStatusCell&) = delete;

    static std::shared_ptr<ReadyStatusCell> create(char status = 'I') {
        return std::make_shared<ReadyStatusCell>(status);
    }

    // Release pairs with load(): an operation that saw the ReadyForQuery of
    // its own request through its response channel sees this status or a
    // later one, whichever thread it runs on.
    void store(char status) noexcept { status_.store(status, std::memory_order_release); }
    char load() const noexcept { return status_.load(std::memory_order_acquire); }

private:
    std::atomic<char> status_{'I'};
};

}  // namespace zun::wire
