#pragma once

#include <Python.h>

namespace zelvane {

// Columns of Arrow strings, each a sequence of chunks, a chunk a tuple of
// its layout ("string", "large_string" or "string_view"), length, offset,
// validity bitmap (None for no missing value) and its other buffers in
// Arrow's order, their bytes read where they lie.
//
// text_codes(columns, missing, codes): writes to each codes array its
// column's codes, `missing` for a missing value, and returns for each
// column its categories as a list of strings, in the order of their codes:
// that of their UTF-8 bytes, which is the order of their code points.
//
// text_lookups(columns, categories, positions, unknown, missing, codes):
// writes to each codes array the position (from `positions`) of each value
// among its column's categories, themselves one column of Arrow strings
// each, `unknown` for a value that is none of them and `missing` for a
// missing value.
PyObject* text_codes(PyObject*, PyObject* args, PyObject* kwargs) noexcept;
PyObject* text_lookups(PyObject*, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace zelvane
