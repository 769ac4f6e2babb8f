// The estimator's private native module, working on the integer codes the
// estimator numbers categories with: encodings fitted on all rows, cross-fitted
// encodings computed in one pass over each column instead of from one fit
// per fold, the lookup of codes in a feature's encodings, and the
// per-category statistics of a fit spread over partitions.
#include <Python.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/arguments.hpp"
#include "lib/failure.hpp"
#include "lib/numpy_api.hpp"
#include "lib/py_ref.hpp"
#include "lib/released_gil.hpp"
#include "sklearn_binding/arrow_texts.hpp"
#include "sklearn_binding/held_buffer.hpp"
#include "sklearn_binding/shuffle.hpp"
#include "sklearn_binding/statistics.hpp"
#include "sklearn_binding/string_objects.hpp"
#include "sklearn_binding/string_order.hpp"
#include "sklearn_binding/whole_numbers.hpp"
#include "target_encoder/abort.hpp"
#include "target_encoder/cross_fit.hpp"
#include "target_encoder/global_pool.hpp"
#include "target_encoder/integer_codes.hpp"
#include "target_encoder/mean.hpp"
#include "target_encoder/row_chunks.hpp"
#include "worker_pool/pool_size.hpp"

namespace zelvane {
namespace {

using target_encoder::FoldedTarget;
using target_encoder::OwnedMatrix;

// A new read-only one-column array of `length` elements, filled by `fill(column)`.
template <std::floating_point T, class Fill>
PyObject* new_column(std::size_t length, Fill&& fill) {
    OwnedMatrix<T> result(length, 1, 1, static_cast<std::ptrdiff_t>(length), 0);
    fill(result.view().column(0));
    return new_result_array<T>(std::move(result));
}

// The features' codes, their category counts and the targets of a fit, all checked but the codes' values.
template <std::floating_point T>
struct CodedFit {
    std::vector<std::unique_ptr<HeldBuffer>> codes;
    std::vector<std::uint64_t> category_counts;
    std::vector<std::unique_ptr<HeldBuffer>> targets;

    CodedFit(const char* function, PyObject* codes_argument, PyObject* counts_argument, PyObject* targets_argument)
        : codes(held_items("codes", codes_argument, BufferLayout::contiguous_vector, check_integers)),
          targets(held_items("targets", targets_argument, BufferLayout::contiguous_vector, check_floats<T>)) {
        const PyRef counts =
            PyRef::steal_or_throw(PySequence_Fast(counts_argument, "category_counts must be a sequence of counts"));
        category_counts.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(counts.get())));
        for (Py_ssize_t index = 0; index < PySequence_Fast_GET_SIZE(counts.get()); ++index) {
            category_counts.push_back(convert_count("category_counts", PySequence_Fast_GET_ITEM(counts.get(), index)));
        }
        const std::size_t rows = row_count();
        const auto has_rows = [&](const auto& buffer) { return buffer->length() == rows; };
        const bool counts_fit =
            std::ranges::all_of(category_counts, [](std::uint64_t count) { return count < PTRDIFF_MAX; });
        if (codes.empty() || targets.empty() || !std::ranges::all_of(codes, has_rows) ||
            !std::ranges::all_of(targets, has_rows) || category_counts.size() != codes.size() || !counts_fit) {
            PyErr_Format(PyExc_ValueError,
                         "%s needs one or more features and targets, a category count per feature, and a code and a "
                         "target value per row",
                         function);
            throw_python_error();
        }
    }

    std::size_t row_count() const noexcept { return targets.empty() ? 0 : targets.front()->length(); }
    std::size_t table_count() const noexcept { return codes.size() * targets.size(); }

    // Runs `fit(feature, target)` for every pair, side by side on the pool.
    template <class Fit>
    void for_each_pair(target_encoder::WorkerPool& pool, Fit&& fit) const {
        pool.for_each_range(0, table_count(), [&](std::size_t first, std::size_t end) {
            for (std::size_t pair = first; pair < end; ++pair) fit(pair / targets.size(), pair % targets.size());
        });
    }

    // A new pair of lists: a read-only column per (feature, target), feature by feature, of the encodings of
    // each code, then of -1; and the mean of each target, NaN for none, as a float.
    PyObject* new_tables(std::vector<target_encoder::Block<T>>& tables, std::span<const std::optional<T>> means) const {
        PyRef list = PyRef::steal_or_throw(PyList_New(static_cast<Py_ssize_t>(tables.size())));
        for (std::size_t pair = 0; pair < tables.size(); ++pair) {
            const std::size_t length = category_counts[pair / targets.size()] + 1;
            PyRef table = PyRef::steal_or_throw(new_column<T>(length, [&](target_encoder::StridedVector<T> column) {
                for (std::size_t code = 0; code < length; ++code) column[code] = tables[pair][code];
            }));
            tables[pair].reset();
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(pair), table.release());
        }
        PyRef mean_list = PyRef::steal_or_throw(PyList_New(static_cast<Py_ssize_t>(means.size())));
        for (std::size_t target = 0; target < means.size(); ++target) {
            const auto mean = static_cast<double>(means[target].value_or(std::numeric_limits<T>::quiet_NaN()));
            PyList_SET_ITEM(mean_list.get(), static_cast<Py_ssize_t>(target),
                            PyRef::steal_or_throw(PyFloat_FromDouble(mean)).release());
        }
        return PyRef::steal_or_throw(PyTuple_Pack(2, list.get(), mean_list.get())).release();
    }
};

constexpr std::array<Parameter, 5> fit_codes_parameters = {Parameter{"codes", true}, Parameter{"category_counts", true},
                                                           Parameter{"targets", true}, Parameter{"smoothing", true},
                                                           Parameter{"min_samples_leaf", true}};

// fit_codes_f64(codes, category_counts, targets, smoothing, min_samples_leaf)
// and its f32 twin: codes a sequence of features' signed integer codes, each
// below its count in category_counts or -1 for a missing value; targets a
// sequence of target columns; one code and one target value a row. A pair
// of new lists: of read-only columns, one per (feature, target) feature by
// feature, of category_count + 1 encodings: of each code, then of -1; NaN for
// a code no row has; the same encodings the native encoder fits on these
// codes. And of each target's mean, the prior the encodings blend with.
template <std::floating_point T>
PyObject* fit_codes(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        std::array<PyRef, fit_codes_parameters.size()> bound;
        bind_arguments("fit_codes()", fit_codes_parameters, args, kwargs, bound);
        const double smoothing = convert_float("smoothing", bound[3].get());
        const std::uint64_t min_samples_leaf = convert_count("min_samples_leaf", bound[4].get());
        const CodedFit<T> fit("fit_codes()", bound[0].get(), bound[1].get(), bound[2].get());
        std::vector<target_encoder::Block<T>> tables(fit.table_count());
        std::vector<std::optional<T>> means;
        const worker_pool::SizeEnvironment pool_size = worker_pool::read_size_environment();
        {
            ReleasedGil unlocked;
            std::vector<target_encoder::TargetStatistics<T>> statistics;
            statistics.reserve(fit.targets.size());
            for (const auto& target : fit.targets) {
                statistics.push_back({static_cast<T>(smoothing), min_samples_leaf,
                                      target_encoder::mean(target->template elements<const T>())});
            }
            target_encoder::WorkerPool& pool = target_encoder::global_pool(pool_size);
            fit.for_each_pair(pool, [&](std::size_t feature, std::size_t target) {
                with_integers(*fit.codes[feature], [&](auto code_span) {
                    tables[(feature * fit.targets.size()) + target] = target_encoder::encode_integer_codes(
                        pool, code_span, fit.category_counts[feature],
                        fit.targets[target]->template elements<const T>(), statistics[target]);
                });
            });
            for (const auto& target : statistics) means.push_back(target.target_mean);
        }
        return fit.new_tables(tables, means);
    });
}

constexpr std::array<Parameter, 8> cross_fit_parameters = {Parameter{"codes", true},
                                                           Parameter{"category_counts", true},
                                                           Parameter{"targets", true},
                                                           Parameter{"folds", true},
                                                           Parameter{"fold_count", true},
                                                           Parameter{"smoothing", true},
                                                           Parameter{"min_samples_leaf", true},
                                                           Parameter{"out", true}};

// Each row's fold, checked to be below fold_count.
template <class Fold>
std::vector<std::uint32_t> fold_numbers(std::span<const Fold> folds, std::uint32_t fold_count) {
    std::vector<std::uint32_t> numbers(folds.size());
    for (std::size_t row = 0; row < folds.size(); ++row) {
        const std::int64_t fold = widened(folds[row]);
        if (fold < 0 || static_cast<std::uint64_t>(fold) >= fold_count) {
            target_encoder::abort_call("a row's fold is not a whole number below the fold count");
        }
        numbers[row] = static_cast<std::uint32_t>(fold);
    }
    return numbers;
}

// cross_fit_codes_f64(codes, category_counts, targets, folds, fold_count,
// smoothing, min_samples_leaf, out) and its f32 twin: codes, category_counts
// and targets as fit_codes takes them; folds signed integers below
// fold_count, one a row. Writes to out, a writable matrix of a row per row
// and a column per (feature, target), feature by feature, each row's
// encoding by what a fit on the rows of the other folds gives its code, and
// returns the lists fit_codes returns.
template <std::floating_point T>
PyObject* cross_fit_codes(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        std::array<PyRef, cross_fit_parameters.size()> bound;
        bind_arguments("cross_fit_codes()", cross_fit_parameters, args, kwargs, bound);
        const std::uint64_t fold_count = convert_count("fold_count", bound[4].get());
        const double smoothing = convert_float("smoothing", bound[5].get());
        const std::uint64_t min_samples_leaf = convert_count("min_samples_leaf", bound[6].get());
        const CodedFit<T> fit("cross_fit_codes()", bound[0].get(), bound[1].get(), bound[2].get());
        const HeldBuffer folds("folds", bound[3].get(), BufferLayout::contiguous_vector);
        check_integers("folds", folds);
        const HeldBuffer out("out", bound[7].get(), BufferLayout::writable_matrix);
        check_floats<T>("out", out);
        if (!out.strides_whole(sizeof(T))) HeldBuffer::raise_type_error("out", "an aligned array");
        const std::size_t rows = fit.row_count();
        if (folds.length() != rows || fold_count < 2 || fold_count > UINT32_MAX || out.length() != rows ||
            out.column_count() != fit.table_count()) {
            PyErr_SetString(PyExc_ValueError,
                            "cross_fit_codes() needs a fold and a row of out per row, a column of out per feature "
                            "and target, and 2 or more folds");
            throw_python_error();
        }
        std::vector<target_encoder::Block<T>> tables(fit.table_count());
        std::vector<std::optional<T>> means;
        const worker_pool::SizeEnvironment pool_size = worker_pool::read_size_environment();
        {
            ReleasedGil unlocked;
            const std::vector<std::uint32_t> fold_of_row = with_integers(
                folds, [&](auto fold_span) { return fold_numbers(fold_span, static_cast<std::uint32_t>(fold_count)); });
            std::vector<FoldedTarget<T>> folded;
            folded.reserve(fit.targets.size());
            for (const auto& target : fit.targets) {
                folded.emplace_back(target->template elements<const T>(), fold_of_row,
                                    static_cast<std::uint32_t>(fold_count));
            }
            target_encoder::WorkerPool& pool = target_encoder::global_pool(pool_size);
            std::vector<std::optional<target_encoder::CrossFitTable<T>>> cross_fits(fit.table_count());
            fit.for_each_pair(pool, [&](std::size_t feature, std::size_t target) {
                with_integers(*fit.codes[feature], [&](auto code_span) {
                    cross_fits[(feature * fit.targets.size()) + target] = target_encoder::cross_fit_integer_codes(
                        pool, code_span, fit.category_counts[feature], folded[target], static_cast<T>(smoothing),
                        min_samples_leaf);
                });
            });
            // Rows side by side on the pool, every column of a tile of rows before the next tile: the threads
            // write rows of their own, and a tile's rows stay in cache while all its columns are written.
            target_encoder::for_each_chunk(
                pool, target_encoder::chunk_count_for(pool, rows), rows,
                [&](std::size_t, std::size_t first_row, std::size_t end_row) {
                    target_encoder::for_each_tile({first_row, end_row}, [&](std::size_t first, std::size_t end) {
                        for (std::size_t pair = 0; pair < fit.table_count(); ++pair) {
                            with_integers(*fit.codes[pair / fit.targets.size()], [&](auto code_span) {
                                cross_fits[pair]->encode_rows(code_span, folded[pair % fit.targets.size()],
                                                              out.column<T>(pair), first, end);
                            });
                        }
                    });
                });
            for (std::size_t pair = 0; pair < fit.table_count(); ++pair) {
                tables[pair] = std::move(cross_fits[pair]->all_rows());
            }
            for (const FoldedTarget<T>& target : folded) means.push_back(target.target_mean());
        }
        return fit.new_tables(tables, means);
    });
}

constexpr std::array<Parameter, 3> encode_codes_parameters = {Parameter{"codes", true}, Parameter{"tables", true},
                                                              Parameter{"out", true}};

// Cells from which looking codes up pays for releasing the interpreter lock.
constexpr std::size_t unlocked_lookup_cells = std::size_t{1} << 14;

// encode_codes_f64(codes, tables, out) and its f32 twin: codes a sequence of
// features' codes, tables one array per column of out, the feature's
// targets' tables one after another (column c looks up the codes of feature
// c // (columns / features)). Writes table[code] to every row of every
// column of out, a negative code counting from the table's end as in NumPy.
// Raises ValueError, with some rows written, for a code outside its table.
template <std::floating_point T>
PyObject* encode_codes(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        std::array<PyRef, encode_codes_parameters.size()> bound;
        bind_arguments("encode_codes()", encode_codes_parameters, args, kwargs, bound);
        const std::vector<std::unique_ptr<HeldBuffer>> codes =
            held_items("codes", bound[0].get(), BufferLayout::contiguous_vector, check_integers);
        const std::vector<std::unique_ptr<HeldBuffer>> tables =
            held_items("tables", bound[1].get(), BufferLayout::contiguous_vector, check_floats<T>);
        const HeldBuffer out("out", bound[2].get(), BufferLayout::writable_matrix);
        check_floats<T>("out", out);
        if (!out.strides_whole(sizeof(T))) HeldBuffer::raise_type_error("out", "an aligned array");
        const std::size_t rows = out.length();
        const bool same_rows = std::ranges::all_of(codes, [&](const auto& column) { return column->length() == rows; });
        if (!same_rows || tables.size() != out.column_count() || codes.empty() || tables.size() % codes.size() != 0) {
            PyErr_SetString(PyExc_ValueError,
                            "encode_codes() needs a code per row of out for every feature, and the same number of "
                            "tables for every feature, one per column of out");
            throw_python_error();
        }
        const std::size_t tables_per_feature = tables.size() / codes.size();
        const auto look_up = [&] {
            bool all_found = true;
            target_encoder::for_each_tile({0, rows}, [&](std::size_t first, std::size_t end) {
                for (std::size_t col = 0; col < tables.size() && all_found; ++col) {
                    const std::span<const T> encodings = tables[col]->elements<const T>();
                    const target_encoder::StridedVector<T> encoded = out.column<T>(col);
                    all_found = with_integers(*codes[col / tables_per_feature], [&](auto code_span) {
                        const auto size = static_cast<std::int64_t>(encodings.size());
                        for (std::size_t row = first; row < end; ++row) {
                            const std::int64_t code = widened(code_span[row]);
                            const std::int64_t slot = code < 0 ? code + size : code;
                            if (slot < 0 || slot >= size) return false;
                            encoded[row] = encodings[static_cast<std::size_t>(slot)];
                        }
                        return true;
                    });
                }
            });
            return all_found;
        };
        bool all_found = false;
        if (rows * tables.size() < unlocked_lookup_cells) {
            all_found = look_up();
        } else {
            ReleasedGil unlocked;
            all_found = look_up();
        }
        if (!all_found) {
            PyErr_SetString(PyExc_ValueError, "encode_codes() met a code outside its table");
            throw_python_error();
        }
        Py_RETURN_NONE;
    });
}

PyMethodDef methods[] = {
    {"fit_codes_f64", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fit_codes<double>)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"fit_codes_f32", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fit_codes<float>)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"cross_fit_codes_f64", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&cross_fit_codes<double>)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"cross_fit_codes_f32", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&cross_fit_codes<float>)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"encode_codes_f64", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&encode_codes<double>)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"encode_codes_f32", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&encode_codes<float>)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"category_sums_f64", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&category_sums<double>)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"category_sums_f32", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&category_sums<float>)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"blend_f64", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&blend<double>)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"blend_f32", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&blend<float>)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"whole_number_bounds", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&whole_number_bounds)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"offset_codes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&offset_codes)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"text_codes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&text_codes)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"text_lookups", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&text_lookups)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"string_order", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&string_order)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"string_object_codes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&string_object_codes)),
     METH_VARARGS | METH_KEYWORDS, ""},
    {"shuffle", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&shuffle)), METH_VARARGS | METH_KEYWORDS,
     ""},
    {"scatter_shuffled", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&scatter_shuffled)),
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
