#include "core/codecs/text.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

namespace zun::core {
namespace {

constexpr std::uint32_t kNameOid = 19;
constexpr std::uint32_t kTextOid = 25;
constexpr std::uint32_t kUnknownOid = 705;
constexpr std::uint32_t kBpcharOid = 1042;
constexpr std::uint32_t kVarcharOid = 1043;

bool has_version_byte(std::string_view name) noexcept {
    return name == "ltree" || name == "lquery" || name == "ltxtquery";
}

}  // namespace

// Worded like the standard UTF-8 decoders of other languages, so the reason
// says where the bad bytes start and how many there are.
std::optional<std::string> utf8_failure(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Utf8Step step = utf8_next(bytes, pos);
        if (step.valid) {
            pos += step.length;
            continue;
        }
        const auto lead = static_cast<unsigned char>(bytes[pos]);
        if (lead >= 0xC2 && lead <= 0xF4 && pos + step.length == bytes.size()) {
            return fmt::format("incomplete utf-8 byte sequence from index {}", pos);
        }
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.length, pos);
    }
    return std::nullopt;
}

Result<std::string_view, std::string> utf8_text(std::string_view bytes) {
    if (auto failure = utf8_failure(bytes)) return std::move(*failure);
    return bytes;
}

bool is_text_readable(const wire::PgType& type) {
    switch (type.oid()) {
        case kNameOid:
        case kTextOid:
        case kUnknownOid:
        case kBpcharOid:
        case kVarcharOid:
            return true;
        default:
            break;
    }
    return type.name() == "citext" || has_version_byte(type.name());
}

Result<std::string_view, std::string> read_text(const wire::PgType& type, std::string_view raw) {
    if (has_version_byte(type.name())) {
        if (raw.empty() || raw.front() != 1) {
            return fmt::format("{} version 1 only supported", type.name());
        }
        raw.remove_prefix(1);
    }
    return utf8_text(raw);
}

}  // namespace zun::core
