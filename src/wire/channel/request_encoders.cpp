/*
 * Each encoder passes one write_* routine to the client's with_encode_buffer. That call supplies
 * the shared output buffer and turns the routine's result into the request's bytes; the encoders
 * differ only in which frontend messages they write.
 */
#include "wire/channel/request_encoders.hpp"

namespace zun::wire {

// The statement supplies both its name and its parameter types, so the writer can match the given
// values against them.
WireResult<Bytes> encode_bind_execute(ClientInner& client, const Statement& statement, ParamRefs params) {
    return client.with_encode_buffer([&](BytesMut& out) {
        return write_bind_execute(statement.name(), statement.params(), params, out);
    });
}

WireResult<Bytes> encode_query_typed(ClientInner& client, std::string_view sql, std::span<const BindArg> args) {
    return client.with_encode_buffer([&](BytesMut& out) { return write_query_typed(sql, args, out); });
}

WireResult<Bytes> encode_unnamed_execute(ClientInner& client, std::string_view sql) {
    return client.with_encode_buffer([&](BytesMut& out) { return write_unnamed_execute(sql, out); });
}

WireResult<Bytes> encode_prepare(ClientInner& client, std::string_view name, std::string_view sql,
                                 std::span<const PgType> param_types) {
    return client.with_encode_buffer([&](BytesMut& out) { return write_prepare(name, sql, param_types, out); });
}

WireResult<Bytes> encode_simple_query(ClientInner& client, std::string_view sql) {
    return client.with_encode_buffer([&](BytesMut& out) { return write_simple_query(sql, out); });
}

}  // namespace zun::wire
