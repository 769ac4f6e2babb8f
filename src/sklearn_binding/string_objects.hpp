#pragma once

#include <Python.h>

namespace zelvane {

// string_object_codes(columns, missing_values, missing, codes): for each
// column, a one-dimensional NumPy array of Python objects, writes to its
// codes array the code of each value in first-seen order, `missing` for a
// missing value (None, a float NaN, or one of the `missing_values` objects
// themselves), and returns the list of its categories, the first string
// met of each: what pandas.factorize gives such a column. Strings are
// equal when their characters are. A column holding any other value, or a
// string of the interpreter's legacy kind, gets None instead, its codes
// left meaningless: the caller codes it another way.
PyObject* string_object_codes(PyObject*, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace zelvane
