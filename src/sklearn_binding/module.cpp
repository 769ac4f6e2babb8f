// The estimator's private native module: cross-fitted encodings, computed
// from each column grouped once instead of from one fit per fold, and the
// per-category statistics of a fit spread over partitions.
#include <Python.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/arguments.hpp"
#include "lib/array_copy.hpp"
#include "lib/failure.hpp"
#include "lib/numpy_api.hpp"
#include "lib/py_ref.hpp"
#include "lib/released_gil.hpp"
#include "sklearn_binding/statistics.hpp"
#include "target_encoder/abort.hpp"
#include "target_encoder/cross_fit.hpp"
#include "target_encoder/global_pool.hpp"
#include "worker_pool/pool_size.hpp"

namespace zelvane {
namespace {

using target_encoder::FoldedTarget;
using target_encoder::OwnedMatrix;

constexpr std::array<Parameter, 6> cross_fit_parameters = {
    Parameter{"codes", true},      Parameter{"target", true},    Parameter{"folds", true},
    Parameter{"fold_count", true}, Parameter{"smoothing", true}, Parameter{"min_samples_leaf", true}};

// Each row's fold as given (whole numbers below fold_count, in the target's
// float type), checked.
template <std::floating_point T>
std::vector<std::uint32_t> fold_numbers(const OwnedMatrix<T>& folds, std::uint32_t fold_count) {
    const auto values = folds.view().column(0);
    std::vector<std::uint32_t> numbers(values.size);
    for (std::size_t row = 0; row < values.size; ++row) {
        const T fold = values[row];
        if (!(fold >= 0 && fold < static_cast<T>(fold_count)) ||
            fold != static_cast<T>(static_cast<std::uint32_t>(fold))) {
            target_encoder::abort_call("a row's fold is not a whole number below the fold count");
        }
        numbers[row] = static_cast<std::uint32_t>(fold);
    }
    return numbers;
}

// cross_fit_f64(codes, target, folds, fold_count, smoothing, min_samples_leaf)
// and its f32 twin: a new read-only matrix of codes' shape, each row encoded
// by what a fit on the rows of the other folds gives its categories.
template <std::floating_point T>
PyObject* cross_fit(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        std::array<PyRef, cross_fit_parameters.size()> bound;
        bind_arguments("cross_fit()", cross_fit_parameters, args, kwargs, bound);
        const std::uint64_t fold_count = convert_count("fold_count", bound[3].get());
        const double smoothing = convert_float("smoothing", bound[4].get());
        const std::uint64_t min_samples_leaf = convert_count("min_samples_leaf", bound[5].get());
        const ByteMatrix codes = convert_named_array("codes", bound[0].get(), numpy_type_number<T>, 2);
        const ByteMatrix target = convert_named_array("target", bound[1].get(), numpy_type_number<T>, 1);
        const ByteMatrix folds = convert_named_array("folds", bound[2].get(), numpy_type_number<T>, 1);
        // A one-dimensional array converts to one column; checked, so every copy below holds one value a row.
        if (target.cols != 1 || folds.cols != 1 || target.rows != codes.rows || folds.rows != codes.rows ||
            fold_count < 2 || fold_count > UINT32_MAX) {
            PyErr_SetString(PyExc_ValueError, "cross_fit() needs one target and one fold per row, and 2 or more folds");
            throw_python_error();
        }
        // Copied under the lock, so nobody changes the arrays while the engine reads them.
        std::optional<OwnedMatrix<T>> keys(copy_columns<T>(codes, CopySplitter::on_calling_thread()));
        const OwnedMatrix<T> target_copy = copy_matrix<T>(target, CopySplitter::on_calling_thread());
        const OwnedMatrix<T> folds_copy = copy_matrix<T>(folds, CopySplitter::on_calling_thread());
        // Column-major, so that each column's scattered writes stay within one column's memory.
        OwnedMatrix<T> encoded(codes.rows, codes.cols, 1, static_cast<std::ptrdiff_t>(codes.rows), 0);
        const worker_pool::SizeEnvironment pool_size = worker_pool::read_size_environment();
        {
            ReleasedGil unlocked;
            const std::vector<std::uint32_t> fold_of_row =
                fold_numbers(folds_copy, static_cast<std::uint32_t>(fold_count));
            const FoldedTarget<T> folded(target_copy.view().column(0).storage(), fold_of_row,
                                         static_cast<std::uint32_t>(fold_count));
            target_encoder::WorkerPool& pool = target_encoder::global_pool(pool_size);
            for (std::size_t col = 0; col < codes.cols; ++col) {
                target_encoder::cross_fit_column<T>(pool, keys->view().column(col), folded, static_cast<T>(smoothing),
                                                    min_samples_leaf, encoded.view().column(col));
            }
            keys.reset();
        }
        return new_result_array<T>(std::move(encoded));
    });
}

PyMethodDef methods[] = {
    {"cross_fit_f64", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&cross_fit<double>)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"cross_fit_f32", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&cross_fit<float>)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"category_sums_f64", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&category_sums<double>)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"category_sums_f32", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&category_sums<float>)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"blend_f64", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&blend<double>)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"blend_f32", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&blend<float>)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "zelvane_sklearn._native", nullptr, 0, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace zelvane

// The interpreter finds the entry point of a module named _native by this name.
PyMODINIT_FUNC PyInit__native() {  // NOLINT(bugprone-reserved-identifier)
    using namespace zelvane;
    return guarded([] { return PyModule_Create2(&module_definition, PYTHON_API_VERSION); });
}
