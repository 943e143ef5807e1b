#pragma once
// The start of a COPY, either way: one exchange of the unnamed statement
// (Parse, Bind, Execute and Sync; a COPY takes no parameters), whatever the
// driver's statement settings. A COPY is never run again from a statement
// cache, so a named statement would buy nothing and cost a round trip; and
// behind a pooler in transaction mode the exchange after a prepare may land
// on another server session, where that name does not exist.

#include "wire/channel/client.hpp"
#include "wire/errors/error.hpp"
#include "wire/protocol/backend_message.hpp"

#include <boost/asio/awaitable.hpp>

namespace zun::wire {

// Reads the answers to the start's Parse and Bind and gives the message
// behind them: the one that says whether the server entered COPY mode. Kind
// Db when the server refuses the statement (the rest of that answer, up to
// its ReadyForQuery, is left unread), UnexpectedMessage for anything other
// than the two acknowledgements, Closed when the connection is gone.
boost::asio::awaitable<WireResult<backend::Message>> copy_start_answer(Responses& responses);

}  // namespace zun::wire
