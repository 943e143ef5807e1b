/*
 * Appends frontend protocol messages to a caller's buffer. Most writers go through typed, which
 * writes the tag byte and then calls framed. framed reserves the length field, runs the body, and
 * fills the length in through end_message, so the length counts itself and the body but not the
 * tag. The start-up packets call framed directly with no tag, and messages without a body use
 * header_only. A failure cuts the buffer back to the offset taken before the tag, so a refused
 * message leaves nothing behind.
 */
#include "wire/protocol/frontend_message.hpp"

#include <limits>

namespace zun::wire::frontend {

namespace {

constexpr std::size_t kMaxCount = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t kMaxLength = std::numeric_limits<std::int32_t>::max();

// Writes a message whose length field starts at the current end of `out`
// (after the type byte, if any): `body` appends the rest. On any failure the
// buffer is cut back to where it was.
template <class Body>
WireResult<void> framed(BytesMut& out, std::size_t start, Body&& body) {
    // The length is measured from here, so it includes its own four bytes; the zero written next
    // is overwritten once the body's size is known.
    const std::size_t length_at = out.size();
    out.put_i32(0);
    WireResult<void> written = body();
    if (written) written = end_message(out, length_at);
    // Truncating to start rather than length_at also removes the tag byte that typed wrote before
    // calling in.
    if (!written) out.truncate(start);
    return written;
}

template <class Body>
WireResult<void> typed(BytesMut& out, char tag, Body&& body) {
    const std::size_t start = out.size();
    out.put_u8(static_cast<std::uint8_t>(tag));
    return framed(out, start, std::forward<Body>(body));
}

// Messages without a body cannot fail.
void header_only(BytesMut& out, char tag) {
    out.put_u8(static_cast<std::uint8_t>(tag));
    // A length of 4 covers only the length field itself: the message has no body.
    out.put_i32(4);
}

}  // namespace

IoError embedded_null_error() { return IoError::invalid_input("string contains embedded null"); }
IoError too_large_error() { return IoError::invalid_input("value too large to transmit"); }

std::size_t begin_message(BytesMut& out, char tag) {
    out.put_u8(static_cast<std::uint8_t>(tag));
    const std::size_t length_at = out.size();
    out.put_i32(0);
    return length_at;
}

WireResult<void> end_message(BytesMut& out, std::size_t length_at) {
    // For example, a body of 5 bytes gives a length of 4 + 5 = 9; the tag byte before length_at is
    // not counted.
    const std::size_t length = out.size() - length_at;
    if (length > kMaxLength) return Error::encode(too_large_error());
    out.set_i32_at(length_at, static_cast<std::int32_t>(length));
    return {};
}

WireResult<void> put_text(BytesMut& out, std::string_view text) {
    // The check runs before anything is appended, because a NUL inside the text would end it early
    // on the wire.
    if (text.find('\0') != std::string_view::npos) return Error::encode(embedded_null_error());
    out.put_cstr(text);
    return {};
}

WireResult<void> parse(std::string_view name, std::string_view query, std::span<const std::uint32_t> param_oids,
                       BytesMut& out) {
    return parse_with(name, query, param_oids.size(), [&](std::size_t i) { return param_oids[i]; }, out);
}

WireResult<void> describe(char kind, std::string_view name, BytesMut& out) {
    return typed(out, 'D', [&] {
        out.put_u8(static_cast<std::uint8_t>(kind));
        return put_text(out, name);
    });
}

WireResult<void> execute(std::string_view portal, std::int32_t max_rows, BytesMut& out) {
    return typed(out, 'E', [&]() -> WireResult<void> {
        if (auto r = put_text(out, portal); !r) return r;
        out.put_i32(max_rows);
        return {};
    });
}

void sync(BytesMut& out) { header_only(out, 'S'); }

WireResult<void> query(std::string_view sql, BytesMut& out) {
    return typed(out, 'Q', [&] { return put_text(out, sql); });
}

WireResult<void> close(char kind, std::string_view name, BytesMut& out) {
    return typed(out, 'C', [&] {
        out.put_u8(static_cast<std::uint8_t>(kind));
        return put_text(out, name);
    });
}

void terminate(BytesMut& out) { header_only(out, 'X'); }

WireResult<void> copy_data(std::string_view payload, BytesMut& out) {
    // The limit is kMaxLength minus the four length bytes, so 4 + size still fits an int32. The
    // check runs before the tag is written or the payload is copied in.
    if (payload.size() > kMaxLength - 4) return Error::encode(too_large_error());
    return typed(out, 'd', [&]() -> WireResult<void> {
        out.put_bytes(payload);
        return {};
    });
}

void copy_done(BytesMut& out) { header_only(out, 'c'); }

WireResult<void> copy_fail(std::string_view message, BytesMut& out) {
    return typed(out, 'f', [&] { return put_text(out, message); });
}

WireResult<void> startup_message(std::span<const std::pair<std::string_view, std::string_view>> parameters,
                                 BytesMut& out) {
    // There is no tag: the packet begins with its length, and the start is the current end, so a
    // failure removes the whole packet.
    return framed(out, out.size(), [&]() -> WireResult<void> {
        out.put_i32(kProtocolVersion);
        for (const auto& [name, value] : parameters) {
            if (auto r = put_text(out, name); !r) return r;
            if (auto r = put_text(out, value); !r) return r;
        }
        // A final NUL after the last name/value pair ends the parameter list.
        out.put_u8(0);
        return {};
    });
}

void ssl_request(BytesMut& out) {
    // 8 is the whole packet: the length field and the request code.
    out.put_i32(8);
    out.put_i32(kSslRequestCode);
}

void cancel_request(std::int32_t process_id, std::int32_t secret_key, BytesMut& out) {
    // 16 covers the length, the code, the process id and the secret key.
    out.put_i32(16);
    out.put_i32(kCancelRequestCode);
    out.put_i32(process_id);
    out.put_i32(secret_key);
}

WireResult<void> password_message(std::string_view password, BytesMut& out) {
    return typed(out, 'p', [&] { return put_text(out, password); });
}

WireResult<void> sasl_initial_response(std::string_view mechanism, std::string_view data, BytesMut& out) {
    return typed(out, 'p', [&]() -> WireResult<void> {
        if (auto r = put_text(out, mechanism); !r) return r;
        if (data.size() > kMaxLength) return Error::encode(too_large_error());
        // SASL data may hold any bytes, so it carries an explicit length instead of a closing NUL.
        out.put_i32(static_cast<std::int32_t>(data.size()));
        out.put_bytes(data);
        return {};
    });
}

WireResult<void> sasl_response(std::string_view data, BytesMut& out) {
    return typed(out, 'p', [&]() -> WireResult<void> {
        // The data is written with no NUL and no inner length; the message length alone tells
        // where it ends.
        out.put_bytes(data);
        return {};
    });
}

}  // namespace zun::wire::frontend
