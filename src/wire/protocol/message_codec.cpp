/*
 * Splits the read buffer into backend messages for the connection task and writes frontend
 * messages into the write buffer. decode scans complete messages from the front of the buffer.
 * Each claimed length is checked against a per-type limit before decode waits for the body. A run
 * of ordinary messages, up to and including ReadyForQuery, becomes one batch, along with flags the
 * connection task acts on: copy start, an error, and the effect of each CommandComplete. A
 * NoticeResponse, NotificationResponse or ParameterStatus is returned alone, and only when it is
 * first in the buffer. encode either copies a pre-encoded message or frames a two-part CopyData.
 */
#include "common/big_endian.hpp"
#include "wire/protocol/message_codec.hpp"

#include "wire/protocol/command_tag.hpp"

#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zun::wire {

namespace {

constexpr std::size_t kHeaderSize = 5;  // type byte and 4-byte length

// The server never sends a message over 1 GiB (its own allocation limit),
// and only rows, COPY data, error and notice texts, notifications and
// descriptions of results or parameters grow past a few KiB. A longer claim
// is refused as soon as its header is read, before anything is buffered
// for it: a hostile peer must not make the client hold what it claims.
constexpr std::int32_t kMaxLongMessage = 1 << 30;
constexpr std::int32_t kMaxShortMessage = 64 * 1024;

std::int32_t max_message_length(char tag) noexcept {
    switch (tag) {
        case 'D':  // DataRow
        case 'd':  // CopyData
        case 'E':  // ErrorResponse
        case 'N':  // NoticeResponse
        case 'A':  // NotificationResponse
        case 'T':  // RowDescription
        case 't':  // ParameterDescription
            return kMaxLongMessage;
        default:
            return kMaxShortMessage;
    }
}

std::string too_long(char tag, std::int32_t len) {
    const auto byte = static_cast<unsigned char>(tag);
    if (byte >= 0x20 && byte < 0x7f)
        return fmt::format("invalid message length: {} bytes claimed by a '{}' message", len, tag);
    return fmt::format("invalid message length: {} bytes claimed by a message of type 0x{:02x}", len, byte);
}

bool is_async_tag(char tag) noexcept { return tag == 'N' || tag == 'A' || tag == 'S'; }

}  // namespace

Result<std::optional<BackendMessage>, IoError> MessageCodec::decode(BytesMut& read_buffer) {
    using Out = Result<std::optional<BackendMessage>, IoError>;
    const char* const base = read_buffer.data();
    const std::size_t available = read_buffer.size();
    std::size_t offset = 0;
    bool request_complete = false;
    bool enters_copy_mode = false;
    bool holds_error = false;
    bool makes_statements_stale = false;
    bool rolls_back = false;
    bool commits = false;

    // A partial header stops the scan; the caller reads more bytes and calls again.
    while (available - offset >= kHeaderSize) {
        const char tag = base[offset];
        const auto len = load_be<std::int32_t>(base + offset + 1);
        // The length counts its own four bytes, so a value under 4 cannot describe a frame.
        if (len < 4) return IoError::invalid_data("invalid message length: header length < 4");
        // The check uses the claimed length alone, before the body has arrived, so nothing is
        // buffered for an oversized claim.
        if (len > max_message_length(tag)) return IoError::invalid_data(too_long(tag, len));
        // The length excludes the type byte. For example, len 9 means 10 bytes in all.
        const std::size_t total = static_cast<std::size_t>(len) + 1;
        if (available - offset < total) break;

        if (is_async_tag(tag)) {
            // An async message after earlier messages ends the batch there. The next call finds it
            // first and returns it on its own.
            if (offset != 0) break;
            const Bytes message = read_buffer.split_to(total);
            // The parser gets only the body, past the 5-byte header.
            auto decoded = backend::parse_message(tag, message.slice(kHeaderSize, total));
            if (!decoded) return std::move(decoded).error();
            return Out(std::optional<BackendMessage>(BackendMessage::Async{std::move(*decoded)}));
        }

        if (tag == 'C') {
            // The tag text is passed with its closing NUL, which command_tag_effect accepts.
            switch (command_tag_effect(std::string_view(base + offset + kHeaderSize, total - kHeaderSize))) {
                case CommandTagEffect::StatementsStale: makes_statements_stale = true; break;
                case CommandTagEffect::RollsBack: rolls_back = true; break;
                case CommandTagEffect::Commits: commits = true; break;
                case CommandTagEffect::None: break;
            }
        }
        offset += total;
        if (tag == 'G' || tag == 'W') enters_copy_mode = true;
        if (tag == 'E') holds_error = true;
        // ReadyForQuery ends the request, so the batch stops here and any later bytes wait for the
        // next call.
        if (tag == 'Z') {
            request_complete = true;
            break;
        }
    }

    // No complete message yet: an empty optional leaves the buffer untouched and asks for more
    // input.
    if (offset == 0) return Out(std::optional<BackendMessage>());
    BackendMessages batch(read_buffer.split_to(offset));
    return Out(std::optional<BackendMessage>(BackendMessage::Normal{
        std::move(batch), request_complete, enters_copy_mode, holds_error, makes_statements_stale, rolls_back,
        commits}));
}

void MessageCodec::encode(const FrontendMessage& message, BytesMut& write_buffer) {
    if (const auto* raw = message.as_raw()) {
        write_buffer.put_bytes(raw->bytes.view());
        return;
    }
    const auto* data = message.as_copy_data();
    const std::size_t size = data->size();
    // size + 4 is stored as an int32, so the payload must stay within kMaxCopyDataPayload; this
    // assertion only checks that in debug builds.
    assert(size <= FrontendMessage::kMaxCopyDataPayload);
    // One reservation covers the header and both parts, so the appends below do not grow the
    // buffer one by one.
    write_buffer.reserve(kHeaderSize + size);
    write_buffer.put_u8('d');
    write_buffer.put_i32(static_cast<std::int32_t>(size + 4));
    // The payload is held as two parts, written back to back as the body of one CopyData message.
    write_buffer.put_bytes(data->first.view());
    write_buffer.put_bytes(data->second.view());
}

}  // namespace zun::wire
