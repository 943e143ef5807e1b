/*
 * Turns binary inet, cidr, macaddr and macaddr8 values into the text the server prints.
 * decode_inet_text checks the four header bytes against the bytes present, formats the address
 * through append_dotted for IPv4 or ipv6_text for IPv6, and only then checks the mask width and
 * decides on the "/bits" suffix. decode_macaddr_text checks only the length and writes each byte
 * as a hex pair.
 */
#include "core/codecs/network.hpp"

#include "core/codecs/byte_cursor.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace zun::core {
namespace {

constexpr unsigned char kFamilyIpv4 = 2;
constexpr unsigned char kFamilyIpv6 = 3;

void append_dotted(std::string& out, const unsigned char* b) {
    fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// The usual IPv6 text (RFC 5952): lowercase groups without leading zeros,
// the longest run of two or more zero groups (the first of equal runs) as
// "::", and the IPv4-mapped and IPv4-compatible forms with a dotted tail.
std::string ipv6_text(const unsigned char* b) {
    std::array<std::uint16_t, 8> groups;
    for (std::size_t i = 0; i < 8; ++i) groups[i] = load_be<std::uint16_t>(reinterpret_cast<const char*>(b) + 2 * i);

    std::string out;
    const bool first_five_zero = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0;
    if (first_five_zero && groups[5] == 0xFFFF) {
        out = "::ffff:";
        append_dotted(out, b + 12);
        return out;
    }
    if (first_five_zero && groups[5] == 0 && groups[6] != 0) {
        out = "::";
        append_dotted(out, b + 12);
        return out;
    }

    // best_start 8 means no run is compressed; the strict comparison below keeps the first of
    // equal runs.
    std::size_t best_start = 8, best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    // A lone zero group is written as "0", never as "::".
    if (best_len < 2) best_start = 8;

    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // Skips the rest of the run, the loop's own ++i stepping past its last group:
            // 2001:db8:0:0:0:0:0:1 has a run at 2 of length 5, so i goes to 6 and then 7, giving
            // "2001:db8::1".
            i += best_len - 1;
            continue;
        }
        // No colon before the first group or right after "::".
        if (!out.empty() && out.back() != ':') out += ':';
        fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
    }
    return out;
}

}  // namespace

Result<DecodedValue::Text, std::string> decode_inet_text(std::string_view raw) {
    if (raw.size() < 4) return fmt::format("inet too short: {} bytes", raw.size());
    const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
    const unsigned char family = b[0];
    const unsigned bits = b[1];
    const bool is_cidr = b[2] != 0;
    const std::size_t length = b[3];
    // raw.size() - 4 cannot wrap because at least four bytes were checked above.
    if (length > raw.size() - 4) {
        return fmt::format("inet: address length {} exceeds the {} bytes available", length, raw.size() - 4);
    }

    std::string text;
    unsigned max_bits;
    if (family == kFamilyIpv4 && length == 4) {
        append_dotted(text, b + 4);
        max_bits = 32;
    } else if (family == kFamilyIpv6 && length == 16) {
        text = ipv6_text(b + 4);
        max_bits = 128;
    } else {
        return fmt::format("inet: unknown family {} with {} address bytes", family, length);
    }
    if (bits > max_bits) {
        return fmt::format("inet: netmask /{} is wider than the {}-bit address family", bits, max_bits);
    }
    if (is_cidr || bits < max_bits) fmt::format_to(std::back_inserter(text), "/{}", bits);
    return DecodedValue::Text{std::move(text)};
}

Result<DecodedValue::Text, std::string> decode_macaddr_text(std::string_view raw) {
    if (raw.size() != 6 && raw.size() != 8) {
        return fmt::format("macaddr: expected 6 or 8 bytes, got {}", raw.size());
    }
    std::string text;
    text.reserve(raw.size() * 3);
    for (const char c : raw) {
        if (!text.empty()) text += ':';
        fmt::format_to(std::back_inserter(text), "{:02x}", static_cast<unsigned char>(c));
    }
    return DecodedValue::Text{std::move(text)};
}

}  // namespace zun::core
