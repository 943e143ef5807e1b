/*
 * Maps SQLSTATE text to and from the static table of known codes. from_text binary-searches
 * kKnownSqlStatesByCode, an index list that lower_bound requires to be ordered by code, and stores
 * the index on an exact hit. code() and known_code read table entries back as five-character
 * views.
 */
#include "wire/errors/sql_state.hpp"

#include "wire/errors/sql_state_table.hpp"

#include <algorithm>
#include <cassert>

namespace zun::wire {

namespace {

// This keeps the generated table and the class's known_count from drifting apart.
static_assert(detail::kKnownSqlStateCount == SqlState::known_count);

std::string_view table_code(std::size_t index) noexcept {
    // Each table entry is read as exactly five characters, without relying on a terminator.
    return {detail::kKnownSqlStates[index], 5};
}

}  // namespace

SqlState SqlState::from_text(std::string_view text) {
    if (text.size() == 5) {
        const auto* first = std::begin(detail::kKnownSqlStatesByCode);
        const auto* last = std::end(detail::kKnownSqlStatesByCode);
        const auto* it = std::lower_bound(first, last, text,
            [](std::uint16_t index, std::string_view wanted) {
                return table_code(index) < wanted;
            });
        if (it != last && table_code(*it) == text) return SqlState(*it);
    }
    // Texts of any other length, and five-character texts absent from the table, are kept as a
    // copy.
    return SqlState(std::string(text));
}

std::string_view SqlState::known_code(std::size_t index) noexcept {
    assert(index < known_count);
    return table_code(index);
}

std::string_view SqlState::code() const noexcept {
    return is_known() ? table_code(index_) : std::string_view(other_);
}

}  // namespace zun::wire
