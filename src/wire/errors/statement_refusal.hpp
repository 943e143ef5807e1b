#pragma once
// The server's refusals of a prepared statement that is stale or gone.
//
// A statement prepared before another session changed its result columns is
// refused by the server's revalidation of its cached plan (0A000, "cached
// plan must not change result type"), and one that DEALLOCATE or DISCARD
// removed by the server's lookup of prepared statements by name (26000).
// They are told apart by the routine that raised them (the error's 'R'
// field, which, unlike the message, is never translated), since the codes
// alone cover many unrelated refusals.

#include "wire/errors/error.hpp"

#include <cstddef>
#include <string_view>

namespace zun::wire {

// Whether a server error of code `sqlstate` raised by `routine` is one of
// those refusals, about whichever statement.
bool is_statement_refusal(std::string_view sqlstate, std::string_view routine) noexcept;

// Whether `error` is the server's refusal, at its Bind, of the prepared
// statement named `statement_name`, bound to `param_count` values, as stale
// or gone: nothing of the statement ran. The refusal must be about the
// statement sent, not one that a function planned at the Bind ran: the
// error's context is empty or only the line of the Bind's own values (which
// the server adds when it is set to show them), and a 26000 names this
// statement.
bool refused_at_bind(const Error& error, std::string_view statement_name, std::size_t param_count) noexcept;

}  // namespace zun::wire
