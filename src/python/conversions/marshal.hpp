#pragma once
// Finished operations to Python: the value a method returns for each kind
// of outcome, or the exception it raises; the cursor description; and the
// fused builders behind fetch_dicts and fetch_models, which go from wire
// rows straight to the final dicts or model instances in one pass.
//
// Every function requires the interpreter lock. A failure gives an empty
// PyRef with the Python exception set, and everything built for that result
// is released: no partial result is ever returned.

#include "core/outcomes/query_outcome.hpp"
#include "python/capi/py_ref.hpp"
#include "python/conversions/value_to_py.hpp"
#include "wire/statements/row.hpp"
#include "wire/statements/row_set.hpp"
#include "wire/types/statement.hpp"

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zun::py {

// The row tuples of a query's result made piece by piece, from the pieces
// that reach the loop ahead of the outcome (early rows), in order. A field
// refused in one piece ends the making: its exception is kept and raised
// by the result, as the conversion of the whole result would raise it.
// The decoders of a result's columns: held in place for the usual widths,
// so that a small result makes no allocation for them.
using ColumnDecoders = boost::container::small_vector<ColumnDecoder, 16>;

class RowTuplesInPieces {
public:
    RowTuplesInPieces() = default;
    RowTuplesInPieces(const RowTuplesInPieces&) = delete;
    RowTuplesInPieces& operator=(const RowTuplesInPieces&) = delete;
    ~RowTuplesInPieces();

    // Makes the tuples of the next piece.
    void add(const wire::RowSet& piece);

    // The list of every tuple made, followed by those of `rest`, the rows of
    // the result that came with its outcome; empty with the exception set
    // when a field was refused. Called once.
    PyRef finish(const wire::RowSet& rest);

private:
    // Chooses the columns' decoders from the first rows seen; false when
    // there are none yet.
    bool choose_decoders(const wire::RowSet& rows);
    // Holds the names and types the decoders refer to; none before the
    // first rows.
    std::optional<wire::Statement> statement_;
    ColumnDecoders decoders_;
    // Owned references; an entry past a refused field stays null.
    std::vector<PyObject*> tuples_;
    PyRef failure_;
};

// The Python value of an outcome, which is consumed:
//   Rows, WireRows    (list of row tuples, description)
//   DictRows          list of dicts, attribute name i -> column i
//   RowsAffected, Version  int
//   Nothing           None
//   CopyIn            a new PgCopyIn holding the session, and `owner` (the
//                     PgDriver or PgTransaction the COPY was started on)
//                     until it is dropped
//   Error             the exception of db_error_to_py, raised
// With `pieces`, the early rows of WireRows: their tuples come first in the
// list.
PyRef result_into_py(core::QueryOutcome&& outcome, PyObject* owner = nullptr,
                     RowTuplesInPieces* pieces = nullptr);

// The cursor description: a list of (name, type OID, type modifier) tuples
// in column order.
PyRef build_description(std::span<const core::ColumnEntry> columns);

// Column `index` of a wire row as a Python object (None for NULL); `index`
// must be below row.len().
PyRef decode_row_field(const wire::Row& row, std::size_t index);

// Instances of `model_cls` built without __init__, from_db or model signals:
// `model_cls.__new__(model_cls)`, attribute name i set to column i in the
// instance's __dict__, and a ModelState with `db` = `db_alias` and `adding`
// False as its `_state`. Imports django.db.models.base on every call, so a
// missing Django fails even for an empty result; more names than the
// result's columns fail whether or not rows came back.
PyRef materialize_models(const core::QueryOutcome::WireRows& result, std::span<const std::string> names,
                         PyObject* model_cls, std::string_view db_alias);

}  // namespace zun::py
