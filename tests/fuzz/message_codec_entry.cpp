#include "fuzz_entries.hpp"

#include "wire/protocol/message_codec.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace zun::fuzz {

namespace {

using namespace zun::wire;

bool is_ready_for_query(const backend::Message& m) { return std::holds_alternative<backend::ReadyForQuery>(m); }

bool is_async(const backend::Message& m) {
    return std::holds_alternative<backend::NoticeResponse>(m) ||
           std::holds_alternative<backend::NotificationResponse>(m) ||
           std::holds_alternative<backend::ParameterStatus>(m);
}

// Reads a batch as an operation does: rows through take_data_row while they
// come, everything else through next(). Returns whether the last message
// was of the ReadyForQuery type.
bool read_batch(BackendMessages batch) {
    bool last_ready = false;
    for (;;) {
        Bytes fields;
        std::uint16_t count = 0;
        if (batch.take_data_row(fields, count)) {
            walk_message(backend::DataRow(std::move(fields), count));
            last_ready = false;
            continue;
        }
        // The codec marks a batch complete by the last message's type; a
        // malformed ReadyForQuery still ends it, and fails when read.
        const bool tagged_ready = !batch.empty() && batch.bytes()[0] == 'Z';
        auto next = batch.next();
        if (!next) {
            last_ready = tagged_ready;
            continue;  // a failed message is skipped; the rest stays readable
        }
        if (!*next) return last_ready;
        fuzz_check(!is_async(**next), "an asynchronous message inside a batch");
        fuzz_check(is_ready_for_query(**next) == tagged_ready, "a ReadyForQuery decoded from another type");
        last_ready = tagged_ready;
        walk_message(**next);
    }
}

}  // namespace

void message_codec_entry(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::size_t step = data[0] == 0 ? size : data[0];
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    BytesMut read_buffer;
    std::size_t fed = 0;
    for (;;) {
        const std::size_t before = read_buffer.size();
        auto decoded = MessageCodec::decode(read_buffer);
        if (!decoded) return;  // the connection would end here
        if (*decoded) {
            fuzz_check(read_buffer.size() < before, "a decode that consumed nothing");
            if (auto* normal = decoded->value().as_normal()) {
                const bool ends_ready = read_batch(normal->messages);
                fuzz_check(!normal->request_complete || ends_ready,
                           "a batch marked complete that does not end with ReadyForQuery");
            } else {
                walk_message(decoded->value().as_async()->message);
            }
            continue;
        }
        if (fed == stream.size()) return;
        const std::size_t n = std::min(step, stream.size() - fed);
        read_buffer.put_bytes(stream.substr(fed, n));
        fed += n;
    }
}

}  // namespace zun::fuzz
