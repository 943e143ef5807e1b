#pragma once
// The client error of the protocol engine and of connection set-up: one Kind
// that says which step failed, plus an optional cause that says why. The text
// of an Error is the kind's fixed text only; the cause chain carries the rest.

#include "common/error_source.hpp"
#include "common/result.hpp"
#include "wire/errors/io_error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zun::wire {

class DbError;
class SqlState;

enum class ErrorKind : std::uint8_t {
    Io,
    UnexpectedMessage,
    Tls,
    ToSql,
    FromSql,
    Column,
    ColumnCount,
    Parameters,
    Closed,
    Db,
    Parse,
    Encode,
    Authentication,
    ConfigParse,
    Config,
    RowCount,
    Connect,
    Timeout,
};

// One pointer wide: a result that carries an error costs no more than that.
// The heap record behind the handle is an ErrorSource, so an Error can stand
// as a link of a cause chain (as_source) or be boxed as another's cause.
class Error {
public:
    // Defined where Record is complete: both may have to delete a record.
    // A moved-from Error may only be destroyed or assigned to.
    Error(Error&&) noexcept;
    Error& operator=(Error&&) noexcept;
    ~Error();

    static Error io(IoError cause);
    static Error unexpected_message();
    static Error tls(BoxedError cause);
    static Error to_sql(BoxedError cause, std::size_t position);
    static Error from_sql(BoxedError cause, std::size_t position);
    static Error column(std::string name);
    static Error parameters(std::size_t real, std::size_t expected);
    static Error closed();
    // Kind Closed caused by `cause` (shared with other errors); plain
    // closed() when it is null.
    static Error closed(std::shared_ptr<const ErrorSource> cause);
    // Parses the ErrorResponse body; kind Db with the DbError as cause, or
    // kind Parse with the parse failure as cause. Never fails.
    static Error db(std::string_view body);
    static Error parse(IoError cause);
    static Error encode(IoError cause);
    static Error authentication(BoxedError cause);
    static Error config_parse(BoxedError cause);
    static Error config(BoxedError cause);
    static Error connect(IoError cause);
    // Builds an error of any kind without payload; for kinds no operation
    // produces (ColumnCount, RowCount, Timeout) and for tests.
    static Error of_kind(ErrorKind kind, BoxedError cause = nullptr);

    ErrorKind kind() const noexcept;
    // The kind's text with its payload put in; never the cause's text.
    std::string to_string() const;
    // The optional cause: what a cause-chain walk receives as this error's source.
    const ErrorSource* cause() const noexcept;
    // This error as the first link of its cause chain.
    const ErrorSource& as_source() const noexcept;
    // Moves the record out as a boxed cause for another error.
    static BoxedError box(Error error) noexcept;
    // The cause when it is a server error, else nullptr.
    const DbError* db_error() const noexcept;
    // The SQLSTATE of db_error(), else nullptr.
    const SqlState* sql_state() const noexcept;

    // A server error that came in place of a statement's BindComplete: the
    // server refused the Bind (a statement gone, or stale), so nothing of the
    // statement ran. Marked by the readers that wait for the BindComplete; an
    // error met once the statement executes is never marked, since by then
    // the statement may have done things no rollback undoes (a nextval).
    void mark_refused_bind() noexcept;
    bool refused_bind() const noexcept;

    // Payload accessors, meaningful only for their kinds: the position of
    // ToSql/FromSql, the name of Column, the counts of Parameters.
    std::size_t position() const noexcept;
    const std::string& column_name() const noexcept;
    std::size_t real_count() const noexcept;
    std::size_t expected_count() const noexcept;

private:
    struct Record;
    explicit Error(std::unique_ptr<Record> record) noexcept;
    std::unique_ptr<Record> record_;
};

static_assert(sizeof(Error) == sizeof(void*), "Error stays a one-pointer handle");

template <class T>
using WireResult = Result<T, Error>;

}  // namespace zun::wire
