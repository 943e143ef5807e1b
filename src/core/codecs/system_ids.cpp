/*
 * Turns the server's fixed-width binary identifiers into the text the server prints. Each function
 * checks the exact byte count first, then reads each field big-endian with load_be. A wrong length
 * returns a complete failure text that names the type.
 */
#include "core/codecs/system_ids.hpp"

#include "core/codecs/byte_cursor.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace zun::core {

Result<DecodedValue::Text, std::string> decode_xid_text(std::string_view type_name, std::string_view raw) {
    // The caller's `type_name` leads the message, so one function serves both xid and cid.
    if (raw.size() != 4) return fmt::format("{}: expected 4 bytes, got {}", type_name, raw.size());
    return DecodedValue::Text{fmt::format("{}", load_be<std::uint32_t>(raw.data()))};
}

Result<DecodedValue::Text, std::string> decode_xid8_text(std::string_view raw) {
    if (raw.size() != 8) return fmt::format("xid8: expected 8 bytes, got {}", raw.size());
    return DecodedValue::Text{fmt::format("{}", load_be<std::uint64_t>(raw.data()))};
}

Result<DecodedValue::Text, std::string> decode_tid_text(std::string_view raw) {
    // A tid is a 4-byte block number followed by a 2-byte offset at byte 4; bytes 00 00 00 07 00
    // 03 give "(7,3)".
    if (raw.size() != 6) return fmt::format("tid: expected 6 bytes, got {}", raw.size());
    return DecodedValue::Text{
        fmt::format("({},{})", load_be<std::uint32_t>(raw.data()), load_be<std::uint16_t>(raw.data() + 4))};
}

Result<DecodedValue::Text, std::string> decode_pg_lsn_text(std::string_view raw) {
    if (raw.size() != 8) return fmt::format("pg_lsn: expected 8 bytes, got {}", raw.size());
    // Neither half is zero-padded, so a low half of 0x0000000A prints as "A".
    return DecodedValue::Text{
        fmt::format("{:X}/{:X}", load_be<std::uint32_t>(raw.data()), load_be<std::uint32_t>(raw.data() + 4))};
}

}  // namespace zun::core
