#pragma once
// Writers of frontend messages. Each appends one message to a buffer: a type
// byte (none for the start-up packets), a 4-byte big-endian length counting
// itself and the body, then the body; texts are written as their bytes and a
// NUL. A writer that fails leaves the buffer as it found it and reports
// kind Encode with an invalid-input cause: "string contains embedded null"
// for a text holding a NUL byte, "value too large to transmit" for a count
// above 65535 or a message longer than 2147483647 bytes.

#include "common/bytes.hpp"
#include "wire/errors/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace zun::wire::frontend {

inline constexpr std::int32_t kProtocolVersion = 196608;  // 3.0
inline constexpr std::int32_t kSslRequestCode = 80877103;
inline constexpr std::int32_t kCancelRequestCode = 80877102;

// Framing for writers built outside this file (the Bind writer): begin
// writes the type byte and a length placeholder and returns where the length
// goes; end fills it in, or fails with "value too large to transmit".
std::size_t begin_message(BytesMut& out, char tag);
WireResult<void> end_message(BytesMut& out, std::size_t length_at);
// A text and its NUL, or "string contains embedded null".
WireResult<void> put_text(BytesMut& out, std::string_view text);
IoError embedded_null_error();
IoError too_large_error();

// Parse: statement name, SQL text, and the parameter type OIDs (none lets
// the server infer every type).
WireResult<void> parse(std::string_view name, std::string_view query, std::span<const std::uint32_t> param_oids,
                       BytesMut& out);
// The same with the OIDs read from the caller's own list through
// oid_at(i) -> std::uint32_t, so that no list of OIDs has to be built.
template <class OidAt>
WireResult<void> parse_with(std::string_view name, std::string_view query, std::size_t count, OidAt&& oid_at,
                            BytesMut& out) {
    const std::size_t start = out.size();
    const std::size_t length_at = begin_message(out, 'P');
    WireResult<void> written = put_text(out, name);
    if (written) written = put_text(out, query);
    if (written && count > 0xFFFF) written = Error::encode(too_large_error());
    if (written) {
        out.put_u16(static_cast<std::uint16_t>(count));
        for (std::size_t i = 0; i < count; ++i) out.put_u32(oid_at(i));
        written = end_message(out, length_at);
    }
    if (!written) out.truncate(start);
    return written;
}
// Describe of a statement ('S') or a portal ('P').
WireResult<void> describe(char kind, std::string_view name, BytesMut& out);
// Execute of a portal; max_rows 0 means no limit.
WireResult<void> execute(std::string_view portal, std::int32_t max_rows, BytesMut& out);
void sync(BytesMut& out);
WireResult<void> query(std::string_view sql, BytesMut& out);
// Close of a statement ('S') or a portal ('P').
WireResult<void> close(char kind, std::string_view name, BytesMut& out);
void terminate(BytesMut& out);
WireResult<void> copy_data(std::string_view payload, BytesMut& out);
void copy_done(BytesMut& out);
WireResult<void> copy_fail(std::string_view message, BytesMut& out);

// The start-up packets carry no type byte.
// StartupMessage: protocol 3.0, the name/value pairs in order, a final NUL.
WireResult<void> startup_message(std::span<const std::pair<std::string_view, std::string_view>> parameters,
                                 BytesMut& out);
void ssl_request(BytesMut& out);
void cancel_request(std::int32_t process_id, std::int32_t secret_key, BytesMut& out);

// The answers to authentication requests, all of type 'p'.
WireResult<void> password_message(std::string_view password, BytesMut& out);
WireResult<void> sasl_initial_response(std::string_view mechanism, std::string_view data, BytesMut& out);
WireResult<void> sasl_response(std::string_view data, BytesMut& out);

}  // namespace zun::wire::frontend
