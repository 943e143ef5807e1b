#pragma once
// The rows of one result, held together: one reference to the statement and
// one per buffer the rows' bytes lie in, rather than two per row, and for
// each row only where its field data begin. Taking a large result and
// letting it go then costs no atomic operation per row, and reading it
// touches little memory besides the rows' own bytes: both matter most where
// a result is read and let go, under the interpreter lock.

#include "common/big_endian.hpp"
#include "common/bytes.hpp"
#include "wire/types/column.hpp"
#include "wire/types/statement.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zun::wire {

class RowSet {
public:
    // The fields of one row, read from the first on.
    class FieldCursor {
    public:
        explicit FieldCursor(const char* at) noexcept : at_(at) {}
        // The next field's bytes; none for NULL.
        std::optional<std::string_view> next() noexcept {
            const char* data;
            const std::int32_t len = next(data);
            if (len < 0) return std::nullopt;
            return std::string_view(data, static_cast<std::size_t>(len));
        }
        // The next field as scalars: its length with its bytes at `data`, or
        // a negative length for NULL (`data` then unset).
        std::int32_t next(const char*& data) noexcept {
            const auto len = load_be<std::int32_t>(at_);
            at_ += 4;
            if (len < 0) return len;
            data = at_;
            at_ += len;
            return len;
        }

    private:
        const char* at_;
    };

    // One row of the set, valid while the set lives.
    class RowRef {
    public:
        std::span<const Column> columns() const noexcept { return set_->columns(); }
        std::size_t len() const noexcept { return set_->width_; }
        // Its fields in order; the cursor reads at most len() of them.
        FieldCursor fields() const noexcept { return FieldCursor(body_); }
        // As Row::raw_field: the field's bytes, none for NULL. `index` must
        // be below len(); reads past the fields before it.
        std::optional<std::string_view> raw_field(std::size_t index) const noexcept {
            FieldCursor cursor = fields();
            for (std::size_t i = 0; i < index; ++i) cursor.next();
            return cursor.next();
        }

    private:
        friend class RowSet;
        RowRef(const RowSet* set, const char* body) noexcept : set_(set), body_(body) {}
        const RowSet* set_;
        const char* body_;
    };

    class Iterator {
    public:
        RowRef operator*() const noexcept { return RowRef(set_, *at_); }
        Iterator& operator++() noexcept {
            ++at_;
            return *this;
        }
        bool operator==(const Iterator& other) const noexcept { return at_ == other.at_; }

    private:
        friend class RowSet;
        Iterator(const RowSet* set, const char* const* at) noexcept : set_(set), at_(at) {}
        const RowSet* set_;
        const char* const* at_;
    };

    RowSet() noexcept = default;
    explicit RowSet(Statement statement) : statement_(std::move(statement)), width_(statement_.columns().size()) {}

    const Statement& statement() const noexcept { return statement_; }
    std::span<const Column> columns() const noexcept { return statement_.columns(); }
    std::size_t size() const noexcept { return bodies_.size(); }
    bool empty() const noexcept { return bodies_.empty(); }
    std::size_t capacity() const noexcept { return bodies_.capacity(); }
    void reserve(std::size_t rows) { bodies_.reserve(rows); }

    RowRef operator[](std::size_t index) const noexcept { return RowRef(this, bodies_[index]); }
    RowRef front() const noexcept { return (*this)[0]; }

    // Starts loading the bytes of row `index` into this core's cache, if
    // there is such a row. A result's bytes were written by the thread that
    // read them off the socket and are often still in another core's cache;
    // a loop that makes objects of one row while the next one's bytes are on
    // their way waits for memory less. Reaches to where the next row begins,
    // at most kPrefetchReach bytes, or one cache line for the last row.
    void prefetch(std::size_t index) const noexcept {
        if (index >= bodies_.size()) return;
        const char* const from = bodies_[index];
        std::size_t reach = kCacheLine;
        if (index + 1 < bodies_.size()) {
            // Rows are in order in their storage; the next row may also start
            // a storage of its own, anywhere.
            const auto start = reinterpret_cast<std::uintptr_t>(from);
            const auto next = reinterpret_cast<std::uintptr_t>(bodies_[index + 1]);
            if (next > start && next - start <= kPrefetchReach) reach = next - start;
        }
        for (std::size_t at = 0; at < reach; at += kCacheLine) __builtin_prefetch(from + at);
    }

    Iterator begin() const noexcept { return Iterator(this, bodies_.data()); }
    Iterator end() const noexcept { return Iterator(this, bodies_.data() + bodies_.size()); }

    // Appends the row whose DataRow field data are `fields`, which must hold
    // one well-formed field per column of the statement. `keeper` is a view
    // on the storage `fields` lie in, held by the set unless the previous
    // row's storage was the same.
    void push(std::string_view fields, const Bytes& keeper) {
        if (keepers_.empty() || !keepers_.back().shares_storage(keeper)) keepers_.push_back(keeper);
        bodies_.push_back(fields.data());
    }

private:
    static constexpr std::size_t kCacheLine = 64;
    static constexpr std::size_t kPrefetchReach = 4096;

    Statement statement_;
    std::size_t width_ = 0;  // the statement's column count
    std::vector<Bytes> keepers_;
    std::vector<const char*> bodies_;
};

}  // namespace zun::wire
