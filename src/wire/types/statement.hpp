#pragma once
// The engine's handle on one prepared statement. Copies share one immutable
// record; when the last copy goes, a named statement is closed on the server
// through its connection's client, if that client still exists. A statement
// never keeps its connection alive.

#include "wire/types/column.hpp"
#include "wire/types/pg_type.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zun::wire {

// Implemented by the connection's client: queues Close (statement) for the
// name and Sync, without waiting for the answer and ignoring a closed
// connection. Called from whichever thread drops the last statement handle.
class StatementCloser {
public:
    virtual void close_statement(std::string_view name) noexcept = 0;

protected:
    ~StatementCloser() = default;
};

class Statement {
public:
    // A named statement of the connection whose client is `client`; only a
    // weak reference to the client is kept.
    static Statement create(std::weak_ptr<StatementCloser> client, std::string name,
                            std::vector<PgType> params, std::vector<Column> columns);
    // The description of a one-shot query's result: empty name, never closed.
    static Statement unnamed(std::vector<PgType> params, std::vector<Column> columns);

    std::string_view name() const noexcept;
    std::span<const PgType> params() const noexcept;
    std::span<const Column> columns() const noexcept;

private:
    struct Record;
    explicit Statement(std::shared_ptr<const Record> record) noexcept : record_(std::move(record)) {}

    std::shared_ptr<const Record> record_;
};

}  // namespace zun::wire
