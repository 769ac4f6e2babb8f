#pragma once

#include <Python.h>

#include <concepts>

namespace zelvane {

// category_sums_f64/f32(codes, values, size): per code, the fixed-order sums
// of the values of its rows. blend_f64/f32(counts, sums, priors, smoothing,
// min_samples_leaf): the encodings those statistics give.
template <std::floating_point T>
PyObject* category_sums(PyObject*, PyObject* args, PyObject* kwargs) noexcept;
template <std::floating_point T>
PyObject* blend(PyObject*, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace zelvane
