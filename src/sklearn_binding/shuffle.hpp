#pragma once

#include <Python.h>

namespace zelvane {

// shuffle(key, position, values) and scatter_shuffled(key, position, values):
// the permutation NumPy's legacy RandomState.shuffle draws from the
// Mersenne Twister state (key, position) its get_state gives, applied to
// values in place; the key is advanced in place and the new position returned.
PyObject* shuffle(PyObject*, PyObject* args, PyObject* kwargs) noexcept;
PyObject* scatter_shuffled(PyObject*, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace zelvane
