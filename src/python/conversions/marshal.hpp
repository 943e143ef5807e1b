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
#include "wire/statements/row.hpp"
#include "wire/statements/row_set.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zun::py {

// The Python value of an outcome, which is consumed:
//   Rows, WireRows    (list of row tuples, description)
//   DictRows          list of dicts, attribute name i -> column i
//   RowsAffected, Version  int
//   Nothing           None
//   CopyIn            a new PgCopyIn holding the session, and `owner` (the
//                     PgDriver or PgTransaction the COPY was started on)
//                     until it is dropped
//   Error             the exception of db_error_to_py, raised
PyRef result_into_py(core::QueryOutcome&& outcome, PyObject* owner = nullptr);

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
