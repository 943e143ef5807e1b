/*
 * Builds and inspects the one-pointer Error handle. Every factory goes through of_kind, which
 * allocates a Record holding the kind, an optional boxed cause and the payload slots first, second
 * and name. Each factory then fills only the slots its kind reads. Record::to_string renders the
 * kind's fixed text from kKindTexts plus that payload, while the cause stays reachable only
 * through source(). box hands the Record itself over as another error's cause.
 */
#include "wire/errors/error.hpp"

#include "wire/errors/db_error.hpp"
#include "wire/errors/sql_state.hpp"

#include <array>
#include <utility>

namespace zun::wire {

namespace {

// The table is indexed by the ErrorKind value, so entries must follow the enum's order. Texts
// ending in a space or a backtick are followed by their payload in Record::to_string.
constexpr std::array<std::string_view, 18> kKindTexts = {
    "error communicating with the server",
    "unexpected message from server",
    "error performing TLS handshake",
    "error serializing parameter ",
    "error deserializing column ",
    "invalid column `",
    "query returned an unexpected number of columns",
    "expected ",
    "connection closed",
    "db error",
    "error parsing response from server",
    "error encoding message to server",
    "authentication error",
    "invalid connection string",
    "invalid configuration",
    "query returned an unexpected number of rows",
    "error connecting to server",
    "timeout waiting for server",
};
// This checks only the count against the last enumerator, not the order of the entries.
static_assert(kKindTexts.size() == static_cast<std::size_t>(ErrorKind::Timeout) + 1);

// column_name returns a reference, so non-Column kinds need an empty string that lives for the
// whole program.
const std::string kNoName;

}  // namespace

// The heap record behind the one-pointer handle. Being an ErrorSource itself
// lets an Error head a cause chain, or be boxed as another error's cause,
// without a wrapper.
struct Error::Record final : ErrorSource {
    Record(ErrorKind k, BoxedError c) noexcept : kind(k), cause(std::move(c)) {}

    std::string to_string() const override;
    // This is the next link of a cause chain, nullptr when the error has no cause.
    const ErrorSource* source() const noexcept override { return cause.get(); }

    ErrorKind kind;
    // ToSql/FromSql: first = position. Parameters: first = real, second = expected.
    std::size_t first = 0;
    std::size_t second = 0;
    std::string name;  // Column
    BoxedError cause;
    bool refused_bind = false;  // Db: see Error::refused_bind
};

std::string Error::Record::to_string() const {
    const std::string_view text = kKindTexts[static_cast<std::size_t>(kind)];
    switch (kind) {
        case ErrorKind::ToSql:
        case ErrorKind::FromSql:
            // For example, ToSql with first 2 gives "error serializing parameter 2".
            return std::string(text) + std::to_string(first);
        // For example, the name "id" gives "invalid column `id`".
        case ErrorKind::Column: {
            std::string out(text);
            out.append(name).push_back('`');
            return out;
        }
        // For example, parameters(1, 3) gives "expected 3 parameters but got 1".
        case ErrorKind::Parameters:
            // Worded from the statement's side: what it expects, then what came.
            return std::string(text) + std::to_string(second) + " parameters but got " +
                   std::to_string(first);
        // Kinds such as Db or Io show only their fixed text; the server's message stays in the
        // cause.
        default:
            return std::string(text);
    }
}

Error::Error(std::unique_ptr<Record> record) noexcept : record_(std::move(record)) {}
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;

// cause may be null; payload slots start at zero and an empty name.
Error Error::of_kind(ErrorKind kind, BoxedError cause) {
    return Error(std::make_unique<Record>(kind, std::move(cause)));
}

Error Error::io(IoError cause) {
    return of_kind(ErrorKind::Io, std::make_unique<IoError>(std::move(cause)));
}

Error Error::unexpected_message() { return of_kind(ErrorKind::UnexpectedMessage); }

Error Error::tls(BoxedError cause) { return of_kind(ErrorKind::Tls, std::move(cause)); }

Error Error::to_sql(BoxedError cause, std::size_t position) {
    Error error = of_kind(ErrorKind::ToSql, std::move(cause));
    error.record_->first = position;
    return error;
}

Error Error::from_sql(BoxedError cause, std::size_t position) {
    Error error = of_kind(ErrorKind::FromSql, std::move(cause));
    error.record_->first = position;
    return error;
}

Error Error::column(std::string name) {
    Error error = of_kind(ErrorKind::Column);
    error.record_->name = std::move(name);
    return error;
}

// The real count goes in first and the expected count in second, which is the reverse of the
// wording to_string produces.
Error Error::parameters(std::size_t real, std::size_t expected) {
    Error error = of_kind(ErrorKind::Parameters);
    error.record_->first = real;
    error.record_->second = expected;
    return error;
}

Error Error::closed() { return of_kind(ErrorKind::Closed); }

// The shared cause is wrapped in SharedErrorSource so that several errors can point at the same
// underlying failure.
Error Error::closed(std::shared_ptr<const ErrorSource> cause) {
    if (!cause) return closed();
    return of_kind(ErrorKind::Closed, std::make_unique<SharedErrorSource>(std::move(cause)));
}

// A malformed body, such as one lacking the M field, still produces an Error, of kind Parse with
// the IoError as its cause.
Error Error::db(std::string_view body) {
    auto parsed = DbError::parse(body);
    if (!parsed) {
        return of_kind(ErrorKind::Parse, std::make_unique<IoError>(std::move(parsed).error()));
    }
    return of_kind(ErrorKind::Db, std::make_unique<DbError>(std::move(parsed).value()));
}

Error Error::parse(IoError cause) {
    return of_kind(ErrorKind::Parse, std::make_unique<IoError>(std::move(cause)));
}

Error Error::encode(IoError cause) {
    return of_kind(ErrorKind::Encode, std::make_unique<IoError>(std::move(cause)));
}

Error Error::authentication(BoxedError cause) {
    return of_kind(ErrorKind::Authentication, std::move(cause));
}

Error Error::config_parse(BoxedError cause) {
    return of_kind(ErrorKind::ConfigParse, std::move(cause));
}

Error Error::config(BoxedError cause) { return of_kind(ErrorKind::Config, std::move(cause)); }

Error Error::connect(IoError cause) {
    return of_kind(ErrorKind::Connect, std::make_unique<IoError>(std::move(cause)));
}

ErrorKind Error::kind() const noexcept { return record_->kind; }

std::string Error::to_string() const { return record_->to_string(); }

const ErrorSource* Error::cause() const noexcept { return record_->cause.get(); }

const ErrorSource& Error::as_source() const noexcept { return *record_; }

// The released Record is itself an ErrorSource, so the boxed error keeps its text and its own
// cause via source(). The handle left behind is moved-from and is destroyed on return.
BoxedError Error::box(Error error) noexcept { return BoxedError(error.record_.release()); }

// Only the direct cause is inspected, whatever the kind; a DbError nested deeper in the chain
// gives nullptr.
const DbError* Error::db_error() const noexcept {
    return dynamic_cast<const DbError*>(record_->cause.get());
}

const SqlState* Error::sql_state() const noexcept {
    const DbError* db = db_error();
    return db ? &db->code() : nullptr;
}

void Error::mark_refused_bind() noexcept { record_->refused_bind = true; }

bool Error::refused_bind() const noexcept { return record_->refused_bind; }

// position and real_count both read first, so their values coincide; each is meaningful only for
// its own kinds.
std::size_t Error::position() const noexcept { return record_->first; }

const std::string& Error::column_name() const noexcept {
    return record_->kind == ErrorKind::Column ? record_->name : kNoName;
}

std::size_t Error::real_count() const noexcept { return record_->first; }

std::size_t Error::expected_count() const noexcept { return record_->second; }

}  // namespace zun::wire
