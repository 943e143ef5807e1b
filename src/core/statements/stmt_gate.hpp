#pragma once
// Decides, per SQL text, when a statement is worth keeping prepared on the
// server. Texts run only a few times go through one-shot statements that are
// closed after use; a text that reaches the threshold is cached on each
// connection it runs on. One gate per driver, shared by all its operations and
// connections: the count is per driver, the cache per connection.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace zun::core {

// How many distinct texts the gate counts before it forgets them all. An
// application that builds SQL text on the fly would otherwise grow the map
// without bound; starting over costs at most a few extra one-shot prepares.
inline constexpr std::size_t STMT_GATE_CAP = 4096;

class StmtGate {
public:
    explicit StmtGate(std::uint32_t threshold) noexcept : threshold_(threshold) {}
    StmtGate(const StmtGate&) = delete;
    StmtGate& operator=(const StmtGate&) = delete;

    std::uint32_t threshold() const noexcept { return threshold_; }

    // Records one use of `sql` and says whether this use goes through the
    // connection's statement cache (true) or a one-shot statement (false).
    // Below a threshold of 2 every use is cached and nothing is counted.
    // Takes the gate's lock for one map update only; never waits otherwise.
    bool should_prepare(std::string_view sql);

    // How many distinct texts are being counted now.
    std::size_t counted_texts() const;

private:
    // The digest is already a uniform 64-bit hash: hashing it again is waste.
    struct DigestHash {
        std::size_t operator()(std::uint64_t digest) const noexcept {
            return static_cast<std::size_t>(digest);
        }
    };

    const std::uint32_t threshold_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::uint32_t, DigestHash> counts_;
};

}  // namespace zun::core
