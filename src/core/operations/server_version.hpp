#pragma once
// The server's version number (160001 for 16.1), asked with
// SHOW server_version_num on a pooled connection.

#include "core/pool/pool.hpp"
#include "core/outcomes/query_outcome.hpp"
#include "core/runtime/cancel_cell.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace zun::core {

inline constexpr std::string_view kNoVersionFound = "no version found";

// A signed 64-bit decimal: an optional single sign, then digits and nothing
// else; no blanks. Nothing for any other text or a value out of range.
std::optional<std::int64_t> parse_version_number(std::string_view text) noexcept;

// QueryOutcome::Version, or the error: the pool's, the server's, or "no
// version found" when no row holds a number. The checkout goes back before
// the outcome is returned. A cancel of `cell` (when given) gives the
// checkout up (see give_up_on_cancel); the query, once sent, still runs to
// its end. Cancelled before the checkout came, it sends nothing and ends
// "cancelled".
boost::asio::awaitable<QueryOutcome> server_version(Pool pool, std::shared_ptr<CancelCell> cell = nullptr);

}  // namespace zun::core
