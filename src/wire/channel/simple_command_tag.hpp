#pragma once
// One simple-query command read for its CommandComplete tag alone. The
// outcome of transaction control is in the tag, not in an error: the server
// answers the COMMIT of a block that a failed statement left failed with
// the tag ROLLBACK and no error at all.

#include "wire/channel/client.hpp"
#include "wire/errors/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace zun::wire {

// The tag of the last CommandComplete of `sql`'s answer (empty when there
// is none), once its ReadyForQuery has arrived; rows are dropped. A server
// error is given once the answer's ReadyForQuery has been recorded too.
boost::asio::awaitable<WireResult<std::string>> simple_command_tag(const Client& client, std::string_view sql);

}  // namespace zun::wire
