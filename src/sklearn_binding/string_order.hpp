#pragma once

#include <Python.h>

namespace zelvane {

// string_order(strings, order): writes to `order`, a writable int64 array of
// one element per string, the positions of the strings in the order that
// sorts them as Python compares strings, by code point: found on their
// UTF-8 bytes, whose order that is. A string UTF-8 cannot hold (a lone
// surrogate) raises UnicodeEncodeError.
PyObject* string_order(PyObject*, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace zelvane
