#include "fuzz_entries.hpp"

namespace zun::fuzz {

void backend_message_entry(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const char tag = static_cast<char>(data[0]);
    // The body gets its own storage of exactly its size, so that a read past
    // its end is a heap overflow the address sanitizer sees.
    const Bytes body = Bytes::copy_from(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    auto message = wire::backend::parse_message(tag, body);
    if (message) walk_message(*message);
}

}  // namespace zun::fuzz
