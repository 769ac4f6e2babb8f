#pragma once

#include <Python.h>

namespace zelvane {

// whole_number_bounds(values): the (least, greatest) of each of a sequence
// of integer columns of one length. offset_codes(values, leasts, spans,
// outside, codes): writes to each codes array its column's offsets from
// its least value, `outside` for a value more than its span above it or
// below it.
PyObject* whole_number_bounds(PyObject*, PyObject* args, PyObject* kwargs) noexcept;
PyObject* offset_codes(PyObject*, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace zelvane
