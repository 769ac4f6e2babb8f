// Integer columns coded by their offsets from their least values, every
// column of a tile of rows before the next: a pass over a row-major matrix
// of them reads each row once, where NumPy's reductions and arithmetic per
// column read the whole matrix for every column.
#include "sklearn_binding/whole_numbers.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "lib/arguments.hpp"
#include "lib/failure.hpp"
#include "lib/py_ref.hpp"
#include "lib/released_gil.hpp"
#include "sklearn_binding/held_buffer.hpp"
#include "target_encoder/global_pool.hpp"
#include "target_encoder/offset_codes.hpp"
#include "target_encoder/row_chunks.hpp"
#include "worker_pool/pool_size.hpp"

namespace zelvane {
namespace {

using target_encoder::IndexRange;
using target_encoder::WholeNumberBounds;

// Cells from which spreading the rows over the pool pays for releasing the interpreter lock.
constexpr std::size_t pooled_cells = std::size_t{1} << 14;

// The integer columns of a `values` argument, one length each, and that length.
std::vector<std::unique_ptr<HeldBuffer>> held_columns(PyObject* values, const char* function) {
    // Each item of `values` is held as a strided vector and checked by check_whole_numbers; only
    // the lengths are compared here.
    std::vector<std::unique_ptr<HeldBuffer>> columns =
        held_items("values", values, BufferLayout::strided_vector, check_whole_numbers);
    // An empty sequence gives zero rows, which the check below rejects, so callers may use
    // columns.front() afterwards.
    const std::size_t rows = columns.empty() ? 0 : columns.front()->length();
    const bool same_rows = std::ranges::all_of(columns, [&](const auto& column) { return column->length() == rows; });
    if (rows == 0 || !same_rows) {
        PyErr_Format(PyExc_ValueError, "%s needs one or more columns of the same length, one or more rows each",
                     function);
        throw_python_error();
    }
    return columns;
}

// Runs `work(rows)` over chunks of [0, row_count): spread over the pool with
// the interpreter lock released, or for fewer cells than pay for that as
// one chunk on this thread.
template <class Work>
void for_each_row_chunk(std::size_t row_count, std::size_t column_count, Work&& work) {
    // For example, 1000 rows of 10 columns are 10,000 cells, under 16,384, so they run as one
    // chunk with the lock held; 2000 rows of 10 columns go to the pool.
    if (row_count * column_count < pooled_cells) {
        work(IndexRange{0, row_count});
        return;
    }
    // Read while this thread still holds the interpreter lock, before it is released for the pool.
    const worker_pool::SizeEnvironment pool_size = worker_pool::read_size_environment();
    ReleasedGil unlocked;
    target_encoder::WorkerPool& pool = target_encoder::global_pool(pool_size);
    // The chunk index is dropped: `work` sees only its row range and runs concurrently with other
    // chunks on disjoint ranges.
    target_encoder::for_each_chunk(
        pool, target_encoder::chunk_count_for(pool, row_count), row_count,
        [&](std::size_t, std::size_t first, std::size_t end) { work(IndexRange{first, end}); });
}

constexpr std::array<Parameter, 1> bounds_parameters = {Parameter{"values", true}};

constexpr std::array<Parameter, 5> offset_codes_parameters = {Parameter{"values", true}, Parameter{"leasts", true},
                                                              Parameter{"spans", true}, Parameter{"outside", true},
                                                              Parameter{"codes", true}};

// The Python integers of a sequence argument, one per column, each converted by `convert`.
template <class Convert>
auto converted_items(const char* name, PyObject* sequence, std::size_t count, Convert&& convert) {
    // PySequence_Fast gives indexed access to any sequence; a length other than one per column
    // raises ValueError.
    const PyRef items = PyRef::steal_or_throw(PySequence_Fast(sequence, "expected a sequence of integers"));
    if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.get())) != count) {
        PyErr_Format(PyExc_ValueError, "%s needs one integer per column", name);
        throw_python_error();
    }
    // The element type is whatever `convert` returns, taken from an unevaluated call in decltype.
    std::vector<decltype(convert(nullptr))> converted;
    converted.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        converted.push_back(convert(PySequence_Fast_GET_ITEM(items.get(), static_cast<Py_ssize_t>(index))));
    }
    return converted;
}

}  // namespace

PyObject* whole_number_bounds(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        std::array<PyRef, bounds_parameters.size()> bound;
        bind_arguments("whole_number_bounds()", bounds_parameters, args, kwargs, bound);
        const std::vector<std::unique_ptr<HeldBuffer>> columns = held_columns(bound[0].get(), "whole_number_bounds()");
        std::vector<WholeNumberBounds> bounds(columns.size());
        std::mutex merging;
        for_each_row_chunk(columns.front()->length(), columns.size(), [&](IndexRange rows) {
            // Each chunk widens its own bounds without the lock, then merges them into the shared
            // ones once under `merging`, so workers contend once per chunk, not per tile.
            std::vector<WholeNumberBounds> chunk_bounds(columns.size());
            // Every column of a tile of rows is visited before the next tile, so the cells of each
            // row are read while still cached.
            target_encoder::for_each_tile(rows, [&](std::size_t first, std::size_t end) {
                for (std::size_t col = 0; col < columns.size(); ++col) {
                    with_whole_numbers(*columns[col], [&](auto values) {
                        chunk_bounds[col].include(target_encoder::bounds_of(values, {first, end}));
                    });
                }
            });
            const std::lock_guard lock(merging);
            for (std::size_t col = 0; col < columns.size(); ++col) bounds[col].include(chunk_bounds[col]);
        });
        // Owned by PyRef, so a failure while building a pair frees the list.
        PyRef list = PyRef::steal_or_throw(PyList_New(static_cast<Py_ssize_t>(bounds.size())));
        for (std::size_t col = 0; col < bounds.size(); ++col) {
            // "(LL)" builds a tuple of two Python ints from long longs.
            PyObject* pair = Py_BuildValue("(LL)", static_cast<long long>(bounds[col].least),
                                           static_cast<long long>(bounds[col].greatest));
            if (pair == nullptr) throw_python_error();
            // PyList_SET_ITEM takes over the pair's reference, so none is dropped here.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(col), pair);
        }
        // The list's reference passes to the caller as the return value.
        return list.release();
    });
}

PyObject* offset_codes(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        std::array<PyRef, offset_codes_parameters.size()> bound;
        bind_arguments("offset_codes()", offset_codes_parameters, args, kwargs, bound);
        const std::vector<std::unique_ptr<HeldBuffer>> columns = held_columns(bound[0].get(), "offset_codes()");
        const std::vector<std::int64_t> leasts = converted_items(
            "leasts", bound[1].get(), columns.size(), [](PyObject* item) { return convert_int64("leasts", item); });
        const std::vector<std::uint64_t> spans = converted_items(
            "spans", bound[2].get(), columns.size(), [](PyObject* item) { return convert_count("spans", item); });
        const std::int64_t outside = convert_int64("outside", bound[3].get());
        const std::vector<std::unique_ptr<HeldBuffer>> codes =
            held_items("codes", bound[4].get(), BufferLayout::writable_vector, check_integers);
        const std::size_t rows = columns.front()->length();
        // There must be one codes array per column, each as long as the columns.
        const bool fits = codes.size() == columns.size() &&
                          std::ranges::all_of(codes, [&](const auto& column) { return column->length() == rows; });
        if (!fits) raise_value_error("offset_codes() needs a codes array per column, of the column's length");
        for (std::size_t col = 0; col < codes.size(); ++col) {
            // The values asked of holds_numbers run from min(outside, 0) to max(outside, span),
            // covering every offset 0..span and outside: span 300 with outside -1 asks for [-1,
            // 300]. spans[col] is checked against INT64_MAX first so its cast is exact.
            const bool wide_enough =
                spans[col] <= INT64_MAX && holds_numbers(*codes[col], std::min<std::int64_t>(outside, 0),
                                                         std::max(outside, static_cast<std::int64_t>(spans[col])));
            if (!wide_enough)
                raise_value_error("offset_codes() needs codes wide enough for every offset and for outside");
        }
        // Chunks write disjoint rows of each codes array, so no lock is needed.
        for_each_row_chunk(rows, columns.size(), [&](IndexRange rows_of_chunk) {
            target_encoder::for_each_tile(rows_of_chunk, [&](std::size_t first, std::size_t end) {
                for (std::size_t col = 0; col < columns.size(); ++col) {
                    with_whole_numbers(*columns[col], [&](auto values) {
                        // Code is the codes array's element type; the width check above lets
                        // `outside` be cast to it without loss.
                        with_integers<true>(*codes[col], [&](auto column_codes) {
                            using Code = typename decltype(column_codes)::element_type;
                            target_encoder::write_offset_codes(values, leasts[col], spans[col],
                                                               static_cast<Code>(outside), column_codes, {first, end});
                        });
                    });
                }
            });
        });
        // The results are in the codes arrays; the call itself returns None.
        Py_RETURN_NONE;
    });
}

}  // namespace zelvane
