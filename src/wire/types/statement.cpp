#include "wire/types/statement.hpp"

#include <utility>

namespace zun::wire {

struct Statement::Record {
    std::string name;
    std::vector<PgType> params;
    std::vector<Column> columns;
    std::weak_ptr<StatementCloser> client;

    Record(std::weak_ptr<StatementCloser> client_in, std::string name_in, std::vector<PgType> params_in,
           std::vector<Column> columns_in)
        : name(std::move(name_in)),
          params(std::move(params_in)),
          columns(std::move(columns_in)),
          client(std::move(client_in)) {}
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    // The last handle is gone. The unnamed statement lives on the server only
    // until the next Parse, and a statement whose client is gone died with
    // its connection: neither needs a Close.
    ~Record() {
        if (name.empty()) return;
        if (auto closer = client.lock()) closer->close_statement(name);
    }
};

Statement Statement::create(std::weak_ptr<StatementCloser> client, std::string name,
                            std::vector<PgType> params, std::vector<Column> columns) {
    return Statement(std::make_shared<const Record>(std::move(client), std::move(name), std::move(params),
                                                    std::move(columns)));
}

Statement Statement::unnamed(std::vector<PgType> params, std::vector<Column> columns) {
    return Statement(std::make_shared<const Record>(std::weak_ptr<StatementCloser>(), std::string(),
                                                    std::move(params), std::move(columns)));
}

std::string_view Statement::name() const noexcept { return record_->name; }
std::span<const PgType> Statement::params() const noexcept { return record_->params; }
std::span<const Column> Statement::columns() const noexcept { return record_->columns; }

}  // namespace zun::wire
