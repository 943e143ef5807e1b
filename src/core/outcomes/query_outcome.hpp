#pragma once
// The one result of every driver operation, blocking or awaitable. It is
// what crosses from the runtime side, where no Python object may be touched,
// to the Python side, which turns it into a value or raises the error it
// carries. Rows stay as received (views on the reply batches) until Python
// decodes them; only the query batch decodes on the runtime side.

#include "core/codecs/decoded_value.hpp"
#include "core/outcomes/driver_error.hpp"
#include "core/pool/pool_error.hpp"
#include "wire/channel/client.hpp"
#include "wire/types/column.hpp"
#include "wire/errors/error.hpp"
#include "wire/statements/row.hpp"
#include "wire/statements/row_set.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zun::core {

// One column of a result description, copied out of the statement so that
// it outlives it.
struct ColumnEntry {
    std::string name;
    std::uint32_t type_oid = 0;
    std::int32_t type_modifier = -1;  // as the RowDescription gave it; -1: none
};

// One entry per column, in column order.
std::vector<ColumnEntry> column_entries(std::span<const wire::Column> columns);

// The open COPY FROM STDIN an outcome hands to Python: the shared record
// its PgCopyIn takes over. Defined with the COPY objects; the outcome only
// moves it.
struct CopyInState;
using CopyInStatePtr = std::shared_ptr<CopyInState>;

// One COPY FROM STDIN in flight, as that record holds it. The box carries
// its own deleter, so it can be destroyed where the session's type is
// unknown.
struct CopyInSession;
using CopyInSessionPtr = std::unique_ptr<CopyInSession, void (*)(CopyInSession*) noexcept>;

// Boxes a session for QueryOutcome::CopyIn; to be called where CopyInSession
// is a complete type.
template <class Session>
CopyInSessionPtr box_copy_in_session(std::unique_ptr<Session> session) noexcept {
    static_assert(std::is_same_v<Session, CopyInSession>);
    return CopyInSessionPtr(session.release(), [](CopyInSession* s) noexcept { delete static_cast<Session*>(s); });
}

class QueryOutcome {
public:
    // Decoded rows, each a list of column values; made by the query batch only.
    struct Rows {
        std::vector<std::vector<DecodedValue>> rows;
        std::vector<ColumnEntry> columns;
    };
    // Rows as received; every query path.
    struct WireRows {
        wire::RowSet rows;
        std::vector<ColumnEntry> columns;
    };
    // Rows as received with the attribute names of a dictionary fetch and
    // the number of the result's columns, which the names are checked
    // against whether or not a row came back.
    struct DictRows {
        wire::RowSet rows;
        std::vector<std::string> names;
        std::size_t column_count = 0;
    };
    struct RowsAffected {
        std::uint64_t count = 0;
    };
    struct Version {
        std::int64_t number = 0;
    };
    struct Nothing {};
    struct CopyIn {
        CopyInStatePtr state;
    };
    struct Error {
        DriverError error;
    };

    // In the order of the alternatives of Storage.
    enum class Kind : std::uint8_t { Rows, WireRows, DictRows, RowsAffected, Version, Nothing, CopyIn, Error };

    using Storage = std::variant<Rows, WireRows, DictRows, RowsAffected, Version, Nothing, CopyIn, Error>;

    QueryOutcome() noexcept : storage_(Nothing{}) {}

    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, QueryOutcome> && std::is_constructible_v<Storage, T &&>)
    QueryOutcome(T&& value) noexcept(std::is_nothrow_constructible_v<Storage, T&&>)  // NOLINT: a variant converts
        : storage_(std::forward<T>(value)) {}

    QueryOutcome(QueryOutcome&&) noexcept = default;
    QueryOutcome& operator=(QueryOutcome&&) noexcept = default;
    QueryOutcome(const QueryOutcome&) = delete;
    QueryOutcome& operator=(const QueryOutcome&) = delete;

    Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
    bool is_error() const noexcept { return kind() == Kind::Error; }

    template <class T>
    T* get_if() noexcept {
        return std::get_if<T>(&storage_);
    }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&storage_);
    }

    // For std::visit; the rvalue form lets the consumer move the payload out.
    Storage& storage() & noexcept { return storage_; }
    const Storage& storage() const& noexcept { return storage_; }
    Storage&& storage() && noexcept { return std::move(storage_); }

private:
    Storage storage_;
};

// An error outcome without server fields.
QueryOutcome error_outcome(std::string message, DriverErrorKind kind);

// The text of the outcome of a cancellable operation whose awaitable was
// cancelled before its statement started.
inline constexpr std::string_view kCancelledMessage = "cancelled";

// That outcome: nothing was sent, kind Connection.
QueryOutcome cancelled_outcome();

// The outcome of a client error: driver_error_from_client of it, after which
// the client error is released.
QueryOutcome client_error_outcome(wire::Error error);

// The outcome of a failed pool checkout: "pool error: " and the failure's
// cause chain, kind Connection.
QueryOutcome pool_error(PoolError failure);

// Marks `client` broken when `outcome` failed because its stream broke the
// protocol, so that neither the pool nor a pin's release ever hands the
// connection out again. Returns the outcome unchanged.
QueryOutcome&& judge_connection(const wire::Client& client, QueryOutcome&& outcome) noexcept;

}  // namespace zun::core
