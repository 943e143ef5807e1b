#pragma once
// One parameter value as the Bind writer sees it. The writer asks the value,
// for the type the server described for its parameter, which format it
// travels in and then lets it append its bytes straight into the request,
// with no intermediate buffer per value. Both calls run while the
// connection's encode buffer is locked, so they must not wait.

#include "common/bytes.hpp"
#include "common/error_source.hpp"
#include "common/result.hpp"
#include "wire/types/pg_type.hpp"

#include <cstdint>

namespace zun::wire {

enum class IsNull : bool { No = false, Yes = true };

// Written (IsNull::No: the value's bytes were appended), NULL (IsNull::Yes:
// nothing was appended), or the reason the value cannot be written.
using ToSqlResult = Result<IsNull, BoxedError>;

class BindParam {
public:
    virtual ~BindParam() = default;
    // 0 text, 1 binary.
    virtual std::int16_t encode_format(const PgType& type) const = 0;
    // Appends the value in the format encode_format chose for the same type.
    // A failure may leave partial bytes behind; the writer discards them.
    virtual ToSqlResult to_sql_checked(const PgType& type, BytesMut& out) const = 0;
};

// An OID as the one value of a catalog query: binary, four big-endian bytes,
// whatever the parameter's declared type.
class OidParam final : public BindParam {
public:
    explicit OidParam(std::uint32_t oid) noexcept : oid_(oid) {}
    std::int16_t encode_format(const PgType&) const override { return 1; }
    ToSqlResult to_sql_checked(const PgType&, BytesMut& out) const override {
        out.put_u32(oid_);
        return IsNull::No;
    }

private:
    std::uint32_t oid_;
};

}  // namespace zun::wire
