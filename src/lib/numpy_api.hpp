#pragma once

#include <Python.h>

#include <concepts>
#include <memory>

#include "array_copy.hpp"
#include "target_encoder/strided.hpp"

namespace zelvane {

// NumPy's type numbers for the two element widths (NPY_FLOAT, NPY_DOUBLE)
// and for int64 codes (NPY_INT64, on the 64-bit platforms the modules are
// built for), checked against NumPy's headers where those are included.
inline constexpr int numpy_float32_type_number = 11;
inline constexpr int numpy_float64_type_number = 12;
inline constexpr int numpy_int64_type_number = 7;
template <std::floating_point T>
inline constexpr int numpy_type_number = sizeof(T) == 8 ? numpy_float64_type_number : numpy_float32_type_number;

// Checks that `object` is a NumPy array with the given element type number
// and dimension count, loading NumPy's C API first if needed, and describes
// its memory. Raises TypeError (without the parameter's name) on mismatch;
// aborts when NumPy cannot be loaded. A one-dimensional array is described
// as a single column.
ByteMatrix convert_array(PyObject* object, int type_number, int dimensions);

// convert_array for the argument of parameter `name`: a TypeError names it.
ByteMatrix convert_named_array(const char* name, PyObject* value, int type_number, int dimensions);

// A new read-only NumPy array over the matrix's block, which a SliceBox
// holder becomes the owner of; loads NumPy's C API first if needed.
template <std::floating_point T>
PyObject* new_result_array(target_encoder::OwnedMatrix<T>&& matrix);

}  // namespace zelvane
