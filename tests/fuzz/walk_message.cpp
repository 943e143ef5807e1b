/*
 * Checks, for each backend message, the promises its lazy readers make about counts and ranges,
 * using fuzz_check. walk_message picks one walker per variant alternative and ignores the other
 * types. Each reader's next() yields a failure, false at the end, or true with an item. A failed
 * read just ends the walk, but a clean end must come after exactly len() items.
 */
#include "fuzz_entries.hpp"

#include "wire/errors/db_error.hpp"
#include "wire/auth/scram_client.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace zun::fuzz {

namespace {

using namespace zun::wire;

void walk_data_row(const backend::DataRow& row) {
    const std::size_t size = row.buffer().size();
    auto ranges = row.ranges();
    std::size_t count = 0;
    std::optional<backend::FieldRange> field;
    for (;;) {
        auto more = ranges.next(field);
        // A decode failure is tolerated. Only a clean end is held to the promised field count.
        if (!more || !*more) {
            fuzz_check(!more || count == row.len(), "a DataRow ended with fields missing");
            break;
        }
        ++count;
        // An empty optional has no range, so only present fields are bounds-checked and read.
        if (field) {
            fuzz_check(field->start <= field->end && field->end <= size, "a DataRow field lies outside the row");
            // Touch the bytes so that an out-of-bounds view is caught.
            const auto bytes = row.field(field);
            // Writing each byte into a volatile keeps the reads from being optimized away, so the
            // sanitizer sees every byte of the view.
            volatile char sink = 0;
            for (const char c : *bytes) sink = sink + c;
        }
    }
    std::vector<std::optional<backend::FieldRange>> collected;
    // collect_ranges may fail; only a successful collection must hold one entry per field.
    if (row.collect_ranges(collected)) fuzz_check(collected.size() == row.len(), "collect_ranges miscounted");
}

void walk_row_description(const backend::RowDescription& description) {
    auto fields = description.fields();
    backend::RowField field{};
    std::size_t count = 0;
    for (;;) {
        auto more = fields.next(field);
        if (!more || !*more) {
            fuzz_check(!more || count == description.len(), "a RowDescription ended with fields missing");
            break;
        }
        ++count;
        const auto body = description.buffer().view();
        // The name must be a view lying wholly inside this message's body bytes.
        fuzz_check(field.name.data() >= body.data() && field.name.data() + field.name.size() <= body.data() + body.size(),
                   "a RowDescription name lies outside the message");
        (void)decode_utf8_text(field.name);
    }
}

void walk_parameters(const backend::ParameterDescription& description) {
    auto oids = description.parameters();
    std::uint32_t oid = 0;
    std::size_t count = 0;
    for (;;) {
        auto more = oids.next(oid);
        if (!more || !*more) {
            fuzz_check(!more || count == description.len(), "a ParameterDescription ended with OIDs missing");
            break;
        }
        ++count;
    }
}

void walk_sasl(const backend::AuthenticationSasl& sasl) {
    auto mechanisms = sasl.mechanisms();
    std::string_view name;
    for (;;) {
        auto more = mechanisms.next(name);
        if (!more || !*more) break;
        // Any name returned before the end of the list must be non-empty.
        fuzz_check(!name.empty(), "an empty SASL mechanism name before the end of the list");
    }
}

void walk_db_error(const Bytes& fields) {
    // A body that does not parse is skipped; only a parsed error has its text and code exercised.
    auto error = DbError::parse(fields.view());
    if (!error) return;
    (void)error->to_string();
    (void)error->code();
}

// The client nonce is the start of the server's nonce; taking it from the
// message lets a mutated server-first message get past the nonce check and
// into the salt and iteration count.
void walk_server_first(std::string_view server_first) {
    // The nonce is the text after "r=" up to the first comma, cut to 24 characters, and is used
    // only if every character is printable and not a space or comma. For example, "r=abc,s=..."
    // gives "abc", while anything else keeps "fuzz".
    std::string nonce = "fuzz";
    if (server_first.starts_with("r=")) {
        const auto end = server_first.find(',');
        const auto whole = server_first.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
        std::string candidate(whole.substr(0, 24));
        bool printable = !candidate.empty();
        for (const char c : candidate) printable = printable && c > 0x20 && c < 0x7f && c != ',';
        if (printable) nonce = std::move(candidate);
    }
    auto scram = ScramSha256::with_nonce("pencil", ScramBinding::unsupported(), std::move(nonce));
    // finish runs only after update accepts the server-first message, using a fixed server-final
    // whose result is ignored.
    if (scram.update(server_first)) (void)scram.finish("v=AAAA");
}

}  // namespace

void walk_message(const backend::Message& message) {
    std::visit(
        [](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, backend::DataRow>) {
                walk_data_row(m);
            } else if constexpr (std::is_same_v<M, backend::RowDescription>) {
                walk_row_description(m);
            } else if constexpr (std::is_same_v<M, backend::ParameterDescription>) {
                walk_parameters(m);
            } else if constexpr (std::is_same_v<M, backend::AuthenticationSasl>) {
                walk_sasl(m);
            } else if constexpr (std::is_same_v<M, backend::AuthenticationSaslContinue>) {
                walk_server_first(m.data.view());
            } else if constexpr (std::is_same_v<M, backend::ErrorResponse> ||
                                 std::is_same_v<M, backend::NoticeResponse>) {
                walk_db_error(m.fields);
            } else if constexpr (std::is_base_of_v<backend::CopyFormat, M>) {
                // Summing every format touches each index below column_count, so an out-of-range
                // read is caught.
                std::int32_t sum = 0;
                for (std::size_t i = 0; i < m.column_count(); ++i) sum += m.column_format(i);
                (void)sum;
            } else if constexpr (std::is_same_v<M, backend::CommandComplete>) {
                (void)decode_utf8_text(m.tag.view());
            }
        },
        message);
}

}  // namespace zun::fuzz
