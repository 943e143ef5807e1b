#include "core/statements/stmt_cache.hpp"

namespace zun::core {

StmtCache::Lookup StmtCache::look_up(std::string_view sql) {
    Lookup found;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(sql);
    if (it != entries_.end()) {
        if (auto* statement = std::get_if<wire::Statement>(&it->second))
            found.hit = *statement;
        else
            found.pending = std::get<PendingPtr>(it->second);
        return found;
    }
    auto pending = std::make_shared<Pending>();
    // Nobody else has seen this Pending yet, so its turn is free.
    found.lead = std::move(*pending->turn.try_lock());
    entries_.emplace(std::string(sql), pending);
    found.pending = std::move(pending);
    return found;
}

void StmtCache::settle(std::string_view sql, Pending& pending, const wire::Statement& statement) noexcept {
    std::lock_guard lock(mutex_);
    pending.statement = statement;
    auto it = entries_.find(sql);
    // Absent or someone else's after a clear: the statement then stays with
    // the callers of this prepare alone.
    if (it == entries_.end()) return;
    auto* mine = std::get_if<PendingPtr>(&it->second);
    if (!mine || mine->get() != &pending) return;
    it->second = statement;
    ++ready_;
}

void StmtCache::abandon(std::string_view sql, const PendingPtr& pending) noexcept {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(sql);
    if (it == entries_.end()) return;
    auto* mine = std::get_if<PendingPtr>(&it->second);
    if (mine && *mine == pending) entries_.erase(it);
}

std::optional<wire::Statement> StmtCache::find(std::string_view sql) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(sql);
    if (it == entries_.end()) return std::nullopt;
    if (const auto* statement = std::get_if<wire::Statement>(&it->second)) return *statement;
    return std::nullopt;
}

std::size_t StmtCache::size() const {
    std::lock_guard lock(mutex_);
    return ready_;
}

bool StmtCache::take_locked(Entries::iterator it, const wire::Statement& statement,
                            std::optional<wire::Statement>& into) {
    auto* cached = std::get_if<wire::Statement>(&it->second);
    if (cached == nullptr || cached->name() != statement.name()) return false;
    into = std::move(*cached);
    entries_.erase(it);
    --ready_;
    return true;
}

void StmtCache::forget(std::string_view sql, const wire::Statement& statement) {
    // Declared before the lock: released after it, as clear() drops its entries.
    std::optional<wire::Statement> dropped;
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(sql); it != entries_.end()) take_locked(it, statement, dropped);
}

void StmtCache::forget(const wire::Statement& statement) {
    std::optional<wire::Statement> dropped;  // released after the lock, as above
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (take_locked(it, statement, dropped)) return;
    }
}

void StmtCache::clear() {
    decltype(entries_) dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(entries_);
        ready_ = 0;
    }
    // Destroyed outside the lock: dropping the last handle of a statement
    // queues its Close on the connection.
}

void StmtCache::forget_invalidated(std::uint64_t invalidations) {
    decltype(entries_) dropped;
    {
        std::lock_guard lock(mutex_);
        // Another user of the connection got here first (the count only grows).
        if (seen_invalidations_.load(std::memory_order_relaxed) >= invalidations) return;
        seen_invalidations_.store(invalidations, std::memory_order_relaxed);
        dropped.swap(entries_);
        ready_ = 0;
    }
}

}  // namespace zun::core
