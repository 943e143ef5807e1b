#pragma once
// The statements kept prepared on one server connection, by SQL text. It
// lives and dies with its connection. Entries hold Statement handles, so an
// entry that goes (clear, or the cache's end) closes its statement on the
// server as soon as no operation holds it any more.
//
// Concurrent misses of one text share one prepare: the first caller prepares
// while the others wait for its outcome. A failed prepare is not shared: its
// caller gets the error and the next waiter prepares again, so every caller
// sees an error of its own and nothing failed is ever cached.

#include "common/async_mutex.hpp"
#include "wire/errors/error.hpp"
#include "wire/types/statement.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace zun::core {

class StmtCache {
public:
    StmtCache() = default;
    StmtCache(const StmtCache&) = delete;
    StmtCache& operator=(const StmtCache&) = delete;

    // The cached statement for `sql`, or the outcome of `prepare()` (an
    // awaitable<WireResult<Statement>> that prepares the text on this cache's
    // connection), cached on success. `prepare` is called at most once, and
    // only when no statement for the text is cached or being prepared. The
    // cache and `sql` must outlive the returned awaitable.
    template <class Prepare>
    boost::asio::awaitable<wire::WireResult<wire::Statement>> get_or_prepare(std::string_view sql,
                                                                              Prepare prepare);

    // The statement cached for `sql`, if one is (not one still being
    // prepared); a look that never waits and never starts a prepare.
    std::optional<wire::Statement> find(std::string_view sql) const;

    // The number of cached statements; texts still being prepared do not count.
    std::size_t size() const;

    // Forgets the entry of `sql` while it still holds `statement` (another
    // statement cached for the text since then stays), so that the next use
    // prepares the text afresh.
    void forget(std::string_view sql, const wire::Statement& statement);
    // The same for whichever text `statement` is cached under, for a caller
    // that no longer has the text; it looks through every entry.
    void forget(const wire::Statement& statement);

    // Forgets every entry. A prepare in flight still hands its statement to
    // its callers but no longer caches it.
    void clear();

    // Forgets every entry when `invalidations`, the connection's count of
    // commands that made its prepared statements stale or removed them
    // (wire::Client::statement_invalidations), has changed since the cache
    // last looked. The statements then go as clear() lets them go, closed on
    // the server once no operation holds them. One atomic load and a
    // comparison when nothing changed.
    void forget_if_invalidated(std::uint64_t invalidations) {
        if (invalidations != seen_invalidations_.load(std::memory_order_relaxed)) forget_invalidated(invalidations);
    }

private:
    // One prepare in flight. Its leader holds `turn` until the outcome is
    // settled; waiters queue on `turn` and read `statement` once they get it.
    struct Pending {
        AsyncMutex turn;
        std::optional<wire::Statement> statement;  // set under the cache's lock
    };
    using PendingPtr = std::shared_ptr<Pending>;
    using Entry = std::variant<wire::Statement, PendingPtr>;

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };

    // What one look under the lock found: a cached statement, a prepare to
    // wait for, or (`lead` holding the turn) a new prepare for this caller.
    struct Lookup {
        std::optional<wire::Statement> hit;
        PendingPtr pending;
        AsyncMutexGuard lead;
    };

    // The caller that prepares a text. Unless it succeeds, its entry goes
    // before its turn is released, whatever ends it (an error, a failure
    // escaping `prepare`, or the destruction of its coroutine), so that the
    // next waiter prepares afresh.
    class Leader {
    public:
        Leader(StmtCache& cache, std::string_view sql, PendingPtr pending, AsyncMutexGuard turn) noexcept
            : turn_(std::move(turn)), cache_(cache), sql_(sql), pending_(std::move(pending)) {}
        Leader(const Leader&) = delete;
        Leader& operator=(const Leader&) = delete;
        ~Leader() {
            if (!settled_) cache_.abandon(sql_, pending_);
        }

        void succeed(const wire::Statement& statement) noexcept {
            cache_.settle(sql_, *pending_, statement);
            settled_ = true;
        }

    private:
        AsyncMutexGuard turn_;  // first member: released last
        StmtCache& cache_;
        std::string_view sql_;
        PendingPtr pending_;
        bool settled_ = false;
    };

    using Entries = std::unordered_map<std::string, Entry, TextHash, std::equal_to<>>;

    void forget_invalidated(std::uint64_t invalidations);
    // With the lock held: moves the statement of the entry at `it` into
    // `into` and erases the entry, when the entry holds `statement`.
    bool take_locked(Entries::iterator it, const wire::Statement& statement, std::optional<wire::Statement>& into);

    Lookup look_up(std::string_view sql);
    void settle(std::string_view sql, Pending& pending, const wire::Statement& statement) noexcept;
    void abandon(std::string_view sql, const PendingPtr& pending) noexcept;

    mutable std::mutex mutex_;
    Entries entries_;
    std::size_t ready_ = 0;  // entries holding a statement
    // The connection's invalidation count when the entries were last
    // forgotten for it; written under the lock.
    std::atomic<std::uint64_t> seen_invalidations_{0};
};

template <class Prepare>
boost::asio::awaitable<wire::WireResult<wire::Statement>> StmtCache::get_or_prepare(std::string_view sql,
                                                                                     Prepare prepare) {
    for (;;) {
        Lookup found = look_up(sql);
        if (found.hit) co_return std::move(*found.hit);
        if (found.lead) {
            Leader leader(*this, sql, std::move(found.pending), std::move(found.lead));
            wire::WireResult<wire::Statement> result = co_await prepare();
            if (result) leader.succeed(*result);
            co_return std::move(result);
        }
        AsyncMutexGuard turn = co_await found.pending->turn.lock();
        if (found.pending->statement) co_return *found.pending->statement;
        // That prepare failed or was abandoned: look again, and lead if
        // nobody else has started over yet.
    }
}

}  // namespace zun::core
