#pragma once
// inet, cidr, macaddr and macaddr8 in binary, shown as the server prints
// them (Python's ipaddress classes would turn an inet's host bits into a
// network or drop them, so the text is the faithful form). The failure texts
// are complete and name the type family themselves.

#include "common/result.hpp"
#include "core/codecs/decoded_value.hpp"

#include <string>
#include <string_view>

namespace zun::core {

// Family byte (2 IPv4, 3 IPv6), netmask bits, is-cidr flag, address length,
// then the address. The "/bits" suffix is written for every cidr and for an
// inet whose mask is narrower than its address. Bytes after the address are
// ignored.
Result<DecodedValue::Text, std::string> decode_inet_text(std::string_view raw);

// 6 or 8 bytes as lowercase hexadecimal pairs joined by ':', for either type.
Result<DecodedValue::Text, std::string> decode_macaddr_text(std::string_view raw);

}  // namespace zun::core
