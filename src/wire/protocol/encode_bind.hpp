#pragma once
// The Bind writer and the request builders of the extended and simple query
// protocols. They write into a caller's buffer and need no connection; the
// client wraps them with the locking and splitting of its encode buffer.
// Every builder that fails leaves the buffer exactly as it found it, so a
// request that cannot be encoded never leaves a partial message behind.

#include "common/bytes.hpp"
#include "wire/protocol/bind_param.hpp"
#include "wire/errors/error.hpp"
#include "wire/types/pg_type.hpp"

#include <concepts>
#include <cstddef>
#include <ranges>
#include <span>
#include <string_view>
#include <type_traits>

namespace zun::wire {

// One value of a Bind and the type it is written for.
struct BindArg {
    const BindParam& param;
    const PgType& type;
};

// A non-owning view of the values of one request, over whatever contiguous
// container the caller keeps them in: values of a type derived from
// BindParam, or pointers to such values. The container must outlive the view.
class ParamRefs {
public:
    ParamRefs() noexcept = default;

    template <class R>
        requires std::ranges::contiguous_range<const R> && std::ranges::sized_range<const R> &&
                 (std::derived_from<std::remove_cv_t<std::ranges::range_value_t<const R>>, BindParam> ||
                  (std::is_pointer_v<std::ranges::range_value_t<const R>> &&
                   std::derived_from<std::remove_cv_t<std::remove_pointer_t<std::ranges::range_value_t<const R>>>,
                                     BindParam>))
    ParamRefs(const R& values) noexcept  // NOLINT(google-explicit-constructor): a view, like std::span
        : base_(std::ranges::data(values)), count_(std::ranges::size(values)) {
        using E = std::ranges::range_value_t<const R>;
        if constexpr (std::is_pointer_v<E>) {
            at_ = [](const void* base, std::size_t i) -> const BindParam& { return *static_cast<const E*>(base)[i]; };
        } else {
            at_ = [](const void* base, std::size_t i) -> const BindParam& { return static_cast<const E*>(base)[i]; };
        }
    }

    std::size_t size() const noexcept { return count_; }
    const BindParam& operator[](std::size_t i) const noexcept { return at_(base_, i); }

private:
    const void* base_ = nullptr;
    std::size_t count_ = 0;
    const BindParam& (*at_)(const void*, std::size_t) = nullptr;
};

// Bind of the unnamed portal to `statement`: one format code per value as
// the value reports it for its type, the values, and a single result format
// code 1 so that every result column comes back in binary. Failures:
// kind ToSql with the value's position when a value cannot be written;
// kind ToSql at position 0 with "value too large to transmit" for a value
// longer than 2147483647 bytes; kind Encode for a NUL in the statement name,
// more than 65535 values or a message longer than 2147483647 bytes.
WireResult<void> encode_bind(std::string_view statement, std::span<const BindArg> args, BytesMut& out);

// Bind, Execute and Sync of a prepared statement, the values paired in order
// with its parameter types. A value count that differs from the parameter
// count fails with kind Parameters before anything is written.
WireResult<void> write_bind_execute(std::string_view statement, std::span<const PgType> param_types,
                                    ParamRefs params, BytesMut& out);

// Parse, Describe, Bind, Execute and Sync of the unnamed statement: one
// exchange for a query whose parameter types travel with its values. More
// values than the text's highest placeholder fail with kind Parameters
// before anything is written (see placeholders.hpp).
WireResult<void> write_query_typed(std::string_view sql, std::span<const BindArg> args, BytesMut& out);

// Parse, Bind, Execute and Sync of the unnamed statement, without values:
// a statement run once whose answer is not rows (a COPY start), in one
// exchange that leaves nothing named on the server.
WireResult<void> write_unnamed_execute(std::string_view sql, BytesMut& out);

// Parse, Describe and Sync of a named statement; `param_types` may be empty,
// letting the server infer every parameter type.
WireResult<void> write_prepare(std::string_view name, std::string_view sql, std::span<const PgType> param_types,
                               BytesMut& out);

// One Query message.
WireResult<void> write_simple_query(std::string_view sql, BytesMut& out);

}  // namespace zun::wire
