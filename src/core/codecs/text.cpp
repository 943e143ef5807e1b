/*
 * Decides which types are read as plain text and extracts their UTF-8 text. is_text_readable picks
 * built-in types by OID and extension types by name. read_text strips the ltree family's version
 * byte, then hands the rest to utf8_text for validation.
 */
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
    // Matched by bare name, whatever schema the extension lives in.
    return name == "ltree" || name == "lquery" || name == "ltxtquery";
}

}  // namespace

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
        // An empty value is refused the same way as any version byte other than 1.
        if (raw.empty() || raw.front() != 1) {
            return fmt::format("{} version 1 only supported", type.name());
        }
        raw.remove_prefix(1);
    }
    return utf8_text(raw);
}

}  // namespace zun::core
