#pragma once
// What the connection task records from the answers it routes, for the
// requesters: the transaction status as the last ReadyForQuery reported it
// ('I' idle, 'T' inside a transaction block, 'E' inside a failed one), and
// how many times the connection completed a command after which its
// prepared statements may be stale or gone (see command_tag.hpp). The
// connection task is the only writer; the pool reads the status on every
// checkout and return, and the statement cache the count on every use, so
// a read is a single atomic load, without a lock or a round trip.

#include <atomic>
#include <cstdint>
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

    // Counted before the answer that completed the command is handed over,
    // so that its requester, and whoever uses the connection after it, sees
    // the new count.
    void invalidate_statements() noexcept { statement_invalidations_.fetch_add(1, std::memory_order_release); }
    std::uint64_t statement_invalidations() const noexcept {
        return statement_invalidations_.load(std::memory_order_acquire);
    }

private:
    std::atomic<char> status_{'I'};
    std::atomic<std::uint64_t> statement_invalidations_{0};
};

}  // namespace zun::wire
