#include "core/statements/stmt_gate.hpp"

#include "core/statements/sql_digest.hpp"

#include <limits>

namespace zun::core {

bool StmtGate::should_prepare(std::string_view sql) {
    if (threshold_ < 2) return true;

    const std::uint64_t digest = sql_digest(sql);
    std::uint32_t count;
    {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(digest);
        if (it == counts_.end()) {
            // Texts already counted never cause a restart, so a steady working
            // set below the cap keeps its counts.
            if (counts_.size() >= STMT_GATE_CAP) counts_.clear();
            it = counts_.emplace(digest, 0).first;
        }
        if (it->second != std::numeric_limits<std::uint32_t>::max()) ++it->second;
        count = it->second;
    }
    return count >= threshold_;
}

std::size_t StmtGate::counted_texts() const {
    std::lock_guard lock(mutex_);
    return counts_.size();
}

}  // namespace zun::core
