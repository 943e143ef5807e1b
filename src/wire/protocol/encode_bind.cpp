#include "wire/protocol/encode_bind.hpp"

#include "wire/protocol/frontend_message.hpp"
#include "wire/protocol/placeholders.hpp"

#include <limits>
#include <memory>

namespace zun::wire {

namespace {

constexpr std::size_t kMaxCount = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t kMaxLength = std::numeric_limits<std::int32_t>::max();

Error too_large_to_sql() { return Error::to_sql(std::make_unique<IoError>(frontend::too_large_error()), 0); }

// The Bind writer over any pairing of values and types: param(i) and type(i)
// give the i-th value and the type it is written for.
template <class ParamAt, class TypeAt>
WireResult<void> write_bind(std::string_view statement, std::size_t count, ParamAt&& param, TypeAt&& type,
                            BytesMut& out) {
    const std::size_t start = out.size();
    const auto fail = [&](Error error) -> WireResult<void> {
        out.truncate(start);
        return error;
    };

    const std::size_t length_at = frontend::begin_message(out, 'B');
    out.put_u8(0);  // the unnamed portal
    if (auto r = frontend::put_text(out, statement); !r) return fail(std::move(r).error());

    if (count > kMaxCount) return fail(Error::encode(frontend::too_large_error()));
    out.put_u16(static_cast<std::uint16_t>(count));
    for (std::size_t i = 0; i < count; ++i) out.put_i16(param(i).encode_format(type(i)));

    // The value count equals the format-code count checked above.
    out.put_u16(static_cast<std::uint16_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t value_at = out.size();
        out.put_i32(0);
        auto written = param(i).to_sql_checked(type(i), out);
        if (!written) return fail(Error::to_sql(std::move(written).error(), i));
        if (*written == IsNull::Yes) {
            // NULL carries no bytes; whatever a value appended anyway would
            // shift every later field, so it is dropped.
            out.truncate(value_at + 4);
            out.set_i32_at(value_at, -1);
            continue;
        }
        const std::size_t length = out.size() - value_at - 4;
        if (length > kMaxLength) return fail(too_large_to_sql());
        out.set_i32_at(value_at, static_cast<std::int32_t>(length));
    }

    out.put_u16(1);
    out.put_i16(1);
    if (auto r = frontend::end_message(out, length_at); !r) return fail(std::move(r).error());
    return {};
}

// Execute of the unnamed portal without a row limit, then Sync. Neither can
// fail: the portal name is empty.
void execute_and_sync(BytesMut& out) {
    out.put_u8('E');
    out.put_i32(9);
    out.put_u8(0);
    out.put_i32(0);
    frontend::sync(out);
}

// Parse and Bind of the unnamed statement, the types travelling with the
// values; nothing is left written when either fails.
WireResult<void> parse_and_bind_unnamed(std::string_view sql, std::span<const BindArg> args, BytesMut& out) {
    const std::size_t start = out.size();
    auto parsed = frontend::parse_with("", sql, args.size(), [&](std::size_t i) { return args[i].type.oid(); }, out);
    if (!parsed) return parsed;
    if (auto bound = encode_bind("", args, out); !bound) {
        out.truncate(start);
        return bound;
    }
    return {};
}

}  // namespace

WireResult<void> encode_bind(std::string_view statement, std::span<const BindArg> args, BytesMut& out) {
    return write_bind(
        statement, args.size(), [&](std::size_t i) -> const BindParam& { return args[i].param; },
        [&](std::size_t i) -> const PgType& { return args[i].type; }, out);
}

WireResult<void> write_bind_execute(std::string_view statement, std::span<const PgType> param_types,
                                    ParamRefs params, BytesMut& out) {
    if (params.size() != param_types.size()) return Error::parameters(params.size(), param_types.size());
    auto bound = write_bind(
        statement, params.size(), [&](std::size_t i) -> const BindParam& { return params[i]; },
        [&](std::size_t i) -> const PgType& { return param_types[i]; }, out);
    if (!bound) return bound;
    execute_and_sync(out);
    return {};
}

WireResult<void> write_query_typed(std::string_view sql, std::span<const BindArg> args, BytesMut& out) {
    if (auto counted = refuse_values_beyond_placeholders(sql, args.size()); !counted) return counted;
    const std::size_t start = out.size();
    auto parsed = frontend::parse_with("", sql, args.size(), [&](std::size_t i) { return args[i].type.oid(); }, out);
    if (!parsed) return parsed;
    // The Describe goes before the Bind: a Bind the server refuses for its
    // value count then comes after the parameter count that explains it.
    out.put_u8('D');
    out.put_i32(6);
    out.put_u8('S');
    out.put_u8(0);
    if (auto bound = encode_bind("", args, out); !bound) {
        out.truncate(start);
        return bound;
    }
    execute_and_sync(out);
    return {};
}

WireResult<void> write_unnamed_execute(std::string_view sql, BytesMut& out) {
    if (auto written = parse_and_bind_unnamed(sql, {}, out); !written) return written;
    execute_and_sync(out);
    return {};
}

WireResult<void> write_prepare(std::string_view name, std::string_view sql, std::span<const PgType> param_types,
                               BytesMut& out) {
    const std::size_t start = out.size();
    auto parsed = frontend::parse_with(
        name, sql, param_types.size(), [&](std::size_t i) { return param_types[i].oid(); }, out);
    if (!parsed) return parsed;
    // The name passed the Parse, so it holds no NUL and the Describe cannot fail.
    if (auto described = frontend::describe('S', name, out); !described) {
        out.truncate(start);
        return described;
    }
    frontend::sync(out);
    return {};
}

WireResult<void> write_simple_query(std::string_view sql, BytesMut& out) { return frontend::query(sql, out); }

}  // namespace zun::wire
