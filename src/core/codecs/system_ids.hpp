#pragma once
// The server's internal identifiers, which Python has no class for and which
// are shown as the server prints them: transaction and command ids (xid, cid,
// xid8), tuple ids (tid) and write-ahead-log positions (pg_lsn). The failure
// texts are complete and name the type themselves.

#include "common/result.hpp"
#include "core/codecs/decoded_value.hpp"

#include <string>
#include <string_view>

namespace zun::core {

// xid and cid: an unsigned 32-bit number in decimal. `type_name` leads the
// failure text.
Result<DecodedValue::Text, std::string> decode_xid_text(std::string_view type_name, std::string_view raw);

// xid8: an unsigned 64-bit number in decimal.
Result<DecodedValue::Text, std::string> decode_xid8_text(std::string_view raw);

// tid: block number and offset within the block, as "(block,offset)".
Result<DecodedValue::Text, std::string> decode_tid_text(std::string_view raw);

// pg_lsn: both 32-bit halves in uppercase hexadecimal, as "16/B374D848".
Result<DecodedValue::Text, std::string> decode_pg_lsn_text(std::string_view raw);

}  // namespace zun::core
