#pragma once
// The one-line text of an error together with everything that caused it. Each
// link of a cause chain names only its own step (a client error reads
// "db error", a pool failure "Timeout occurred ..."), so the chain is where
// the underlying reason, an I/O error or the server's message, becomes
// visible to the user.

#include "common/error_source.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace zun::core {

// How many causes are looked at before the chain is cut short. Chains that
// long only come from errors wrapping themselves; the cap keeps the text
// bounded and the walk finite.
inline constexpr std::size_t kMaxErrorChainCauses = 16;

// The error's text (after `prefix` and ": " when `prefix` is non-empty), then
// " -> " and the text of each cause in order. A cause whose text already ends
// the text built so far adds nothing: wrappers that quote their cause, like
// the pool's creation failure, would otherwise print it twice. After
// kMaxErrorChainCauses causes, a further one is shown as " -> …" alone.
std::string format_error_chain(std::string_view prefix, const ErrorSource& error);

}  // namespace zun::core
