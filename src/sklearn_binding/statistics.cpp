// Per-category statistics and the blend from them: what a fit spread over
// partitions computes on each, and how its reduced statistics become
// encodings with the very arithmetic of an in-memory fit.
#include "sklearn_binding/statistics.hpp"

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "lib/arguments.hpp"
#include "lib/array_copy.hpp"
#include "lib/failure.hpp"
#include "lib/numpy_api.hpp"
#include "lib/py_ref.hpp"
#include "lib/released_gil.hpp"
#include "target_encoder/category_runs.hpp"
#include "target_encoder/column_target_encoder.hpp"
#include "target_encoder/global_pool.hpp"
#include "target_encoder/grouping.hpp"
#include "target_encoder/mean.hpp"
#include "worker_pool/pool_size.hpp"

namespace zelvane {
namespace {

using target_encoder::OwnedMatrix;

constexpr std::array<Parameter, 3> category_sums_parameters = {Parameter{"codes", true}, Parameter{"values", true},
                                                               Parameter{"size", true}};
constexpr std::array<Parameter, 5> blend_parameters = {Parameter{"counts", true}, Parameter{"sums", true},
                                                       Parameter{"priors", true}, Parameter{"smoothing", true},
                                                       Parameter{"min_samples_leaf", true}};

// The one-dimensional int64 array's values, each checked to lie in [0, size).
std::vector<std::uint64_t> checked_codes(const ByteMatrix& codes, std::uint64_t size, const char* message) {
    std::vector<std::uint64_t> values(codes.rows);
    for (std::size_t row = 0; row < codes.rows; ++row) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, codes.origin + static_cast<std::ptrdiff_t>(row) * codes.row_stride, sizeof bits);
        if (codes.byte_swapped) bits = __builtin_bswap64(bits);
        if (bits >= size) raise_value_error(message);  // a negative code wraps to a huge one
        values[row] = bits;
    }
    return values;
}

// Writes to row c of `sums`, per column of `values`, the fixed-order sum of
// the values of the rows whose code is c, in row order; zero where no row has c.
template <std::floating_point T>
void sum_by_code(target_encoder::WorkerPool& pool, std::span<const std::uint64_t> code_of_row,
                 target_encoder::StridedMatrix<const T> values, target_encoder::StridedMatrix<T> sums) {
    for (std::size_t code = 0; code < sums.rows; ++code) {
        for (std::size_t col = 0; col < sums.cols; ++col) sums.at(code, col) = 0;
    }
    if (code_of_row.empty()) return;
    // Whole numbers below 2**53 are exact as keys, and the grouping keeps each code's rows in row order.
    std::vector<double> keys(code_of_row.begin(), code_of_row.end());
    const target_encoder::StridedVector<const double> key_column{keys.data(), keys.size(), 1};
    const auto grouping = target_encoder::group_rows(pool, key_column, target_encoder::RowIndices{}, keys.size());
    std::visit(
        [&](const auto& grouped) {
            const target_encoder::CategoryRuns<std::size_t>& runs = grouped.runs;
            target_encoder::for_each_run_piece(pool, runs, [&](target_encoder::IndexRange piece) {
                std::vector<T> gathered;
                for (std::size_t run = piece.first; run < piece.end; ++run) {
                    const std::span<const std::size_t> rows = runs.values_of(run);
                    if (rows.empty()) continue;
                    const std::uint64_t code = code_of_row[rows.front()];
                    for (std::size_t col = 0; col < sums.cols; ++col) {
                        gathered.clear();
                        for (const std::size_t row : rows) gathered.push_back(values.at(row, col));
                        sums.at(code, col) = target_encoder::fixed_order_sum(std::span<const T>(gathered));
                    }
                }
            });
        },
        grouping.runs);
}

}  // namespace

// category_sums_f64(codes, values, size) and its f32 twin: a new
// (size, values' columns) matrix whose row c holds, per column of values,
// the sum of the values of the rows whose code is c, taken in row order in
// the fixed order the encoder sums a category's targets in; zero for a code
// no row has. Codes are int64 in [0, size).
template <std::floating_point T>
PyObject* category_sums(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        std::array<PyRef, category_sums_parameters.size()> bound;
        bind_arguments("category_sums()", category_sums_parameters, args, kwargs, bound);
        const std::uint64_t size = convert_count("size", bound[2].get());
        const ByteMatrix codes = convert_named_array("codes", bound[0].get(), numpy_int64_type_number, 1);
        const ByteMatrix values = convert_named_array("values", bound[1].get(), numpy_type_number<T>, 2);
        if (values.rows != codes.rows) raise_value_error("category_sums() needs one code per row of values");
        const std::vector<std::uint64_t> code_of_row =
            checked_codes(codes, size, "category_sums() needs every code in [0, size)");
        // Copied under the lock, so nobody changes the array while the engine reads it.
        const OwnedMatrix<T> values_copy = copy_columns<T>(values, CopySplitter::on_calling_thread());
        OwnedMatrix<T> sums(size, values.cols, 1, static_cast<std::ptrdiff_t>(size), 0);
        const worker_pool::SizeEnvironment pool_size = worker_pool::read_size_environment();
        {
            ReleasedGil unlocked;
            sum_by_code<T>(target_encoder::global_pool(pool_size), code_of_row, values_copy.view(), sums.view());
        }
        return new_result_array<T>(std::move(sums));
    });
}

// blend_f64(counts, sums, priors, smoothing, min_samples_leaf) and its f32
// twin: one encoding per entry, the blend an in-memory fit gives a category
// of counts[i] rows whose targets sum to sums[i], with priors[i] as the
// target mean; the prior alone for an entry of no rows.
template <std::floating_point T>
PyObject* blend(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        std::array<PyRef, blend_parameters.size()> bound;
        bind_arguments("blend()", blend_parameters, args, kwargs, bound);
        const double smoothing = convert_float("smoothing", bound[3].get());
        const std::uint64_t min_samples_leaf = convert_count("min_samples_leaf", bound[4].get());
        const ByteMatrix counts = convert_named_array("counts", bound[0].get(), numpy_int64_type_number, 1);
        const ByteMatrix sums = convert_named_array("sums", bound[1].get(), numpy_type_number<T>, 1);
        const ByteMatrix priors = convert_named_array("priors", bound[2].get(), numpy_type_number<T>, 1);
        if (sums.rows != counts.rows || priors.rows != counts.rows) {
            raise_value_error("blend() needs one sum and one prior per count");
        }
        const std::vector<std::uint64_t> rows =
            checked_codes(counts, std::uint64_t{1} << 63, "blend() needs counts >= 0");
        // Read in place: the lock is held throughout, so nobody changes the arrays meanwhile.
        OwnedMatrix<T> encodings(counts.rows, 1, 1, static_cast<std::ptrdiff_t>(counts.rows), 0);
        const auto encoded = encodings.view().column(0);
        for (std::size_t entry = 0; entry < encoded.size; ++entry) {
            const auto offset = static_cast<std::ptrdiff_t>(entry);
            const T sum = load_element<T>(sums.origin + (offset * sums.row_stride), sums.byte_swapped);
            const T prior = load_element<T>(priors.origin + (offset * priors.row_stride), priors.byte_swapped);
            const target_encoder::TargetStatistics<T> statistics{static_cast<T>(smoothing), min_samples_leaf, prior};
            encoded[entry] =
                rows[entry] == 0 ? prior : target_encoder::blend_category_sum(rows[entry], sum, statistics);
        }
        return new_result_array<T>(std::move(encodings));
    });
}

template PyObject* category_sums<float>(PyObject*, PyObject*, PyObject*) noexcept;
template PyObject* category_sums<double>(PyObject*, PyObject*, PyObject*) noexcept;
template PyObject* blend<float>(PyObject*, PyObject*, PyObject*) noexcept;
template PyObject* blend<double>(PyObject*, PyObject*, PyObject*) noexcept;

}  // namespace zelvane
