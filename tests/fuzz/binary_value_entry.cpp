#include "fuzz_entries.hpp"

#include "common/big_endian.hpp"
#include "core/codecs/decode_binary_value.hpp"
#include "wire/types/pg_type.hpp"

#include <algorithm>
#include <memory>

namespace zun::fuzz {

void binary_value_entry(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return;
    const auto oid = load_be<std::uint32_t>(reinterpret_cast<const char*>(data));
    auto type = wire::PgType::from_oid(oid);
    if (!type) {
        using Catalogue = wire::detail::BuiltinPgTypes;
        type = wire::PgType::from_oid(Catalogue::oids[oid % Catalogue::count]);
    }
    fuzz_check(type.has_value(), "a catalogue OID that from_oid does not know");
    // The value gets its own storage of exactly its size, so that a read past
    // its end is a heap overflow the address sanitizer sees.
    const std::size_t len = size - 4;
    auto raw = std::make_unique<char[]>(len == 0 ? 1 : len);
    std::copy(data + 4, data + size, raw.get());
    (void)core::decode_binary_value(*type, std::string_view(raw.get(), len));
}

}  // namespace zun::fuzz
