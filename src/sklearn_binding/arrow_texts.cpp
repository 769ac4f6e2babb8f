// Columns of Arrow strings coded natively: their bytes are hashed where
// they lie, each column on a worker of the pool, where pandas and polars
// hash them a column at a time (and polars a second time, to give them the
// codes of their categories).
#include "sklearn_binding/arrow_texts.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/arguments.hpp"
#include "lib/failure.hpp"
#include "lib/py_ref.hpp"
#include "lib/released_gil.hpp"
#include "sklearn_binding/held_buffer.hpp"
#include "target_encoder/global_pool.hpp"
#include "target_encoder/text_codes.hpp"
#include "worker_pool/pool_size.hpp"

namespace zelvane {
namespace {

using target_encoder::Text;

// How a chunk's strings lie: after 32-bit or 64-bit offsets into one data
// buffer, or in 16-byte views, each holding a short string itself or
// pointing into one of several data buffers for a longer one.
enum class TextLayout : std::uint8_t { offsets32, offsets64, views };

constexpr std::size_t view_size = 16;
constexpr std::int32_t inline_text_limit = 12;
// Far beyond any array's length, and far enough below 2**64 that no sum of
// two such counts, times a view's size, overflows.
constexpr std::uint64_t length_limit = std::uint64_t{1} << 56;

template <class Number>
Number number_at(const std::byte* bytes) noexcept {
    Number number{};
    std::memcpy(&number, bytes, sizeof(Number));
    return number;
}

// One chunk of an Arrow array of strings, its buffers held while it lives.
class ArrowTextChunk {
public:
    explicit ArrowTextChunk(PyObject* descriptor) {
        // A tuple of its own: the conversions below may run Python code, which cannot change a tuple's items.
        const PyRef items = PyRef::steal_or_throw(PySequence_Tuple(descriptor));
        const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
        if (count < 5) raise_value_error("an Arrow chunk needs its layout, length, offset, validity and buffers");
        const auto item = [&](Py_ssize_t index) { return PyTuple_GET_ITEM(items.get(), index); };
        layout_ = layout_named(item(0));
        length_ = convert_count("length", item(1));
        offset_ = convert_count("offset", item(2));
        if (length_ >= length_limit || offset_ >= length_limit) raise_value_error("an Arrow chunk is too long");
        if (item(3) != Py_None) validity_ = held_bytes(item(3));
        for (Py_ssize_t index = 4; index < count; ++index) buffers_.push_back(held_bytes(item(index)));
        if (layout_ != TextLayout::views && buffers_.size() != 2) {
            raise_value_error("an Arrow chunk of offsets needs an offsets and a data buffer");
        }
    }

    std::size_t length() const noexcept { return length_; }

    // Whether the buffers hold every string the chunk says they hold: its
    // readers trust that, so a chunk is read only once it has passed.
    bool well_formed() const noexcept {
        const std::size_t end = offset_ + length_;
        if (validity_ != nullptr && validity_->length() * 8 < end) return false;
        switch (layout_) {
            case TextLayout::offsets32:
                return offsets_well_formed<std::int32_t>();
            case TextLayout::offsets64:
                return offsets_well_formed<std::int64_t>();
            default:
                return views_well_formed();
        }
    }

    // Runs `visit(first_row + row, text)` for each row of the chunk in
    // order, text null for a missing value.
    template <class Visit>
    void for_each_text(std::size_t first_row, Visit&& visit) const {
        switch (layout_) {
            case TextLayout::offsets32:
                return visit_rows(first_row, visit,
                                  [&](std::size_t index) { return offset_text<std::int32_t>(index); });
            case TextLayout::offsets64:
                return visit_rows(first_row, visit,
                                  [&](std::size_t index) { return offset_text<std::int64_t>(index); });
            default:
                return visit_rows(first_row, visit, [&](std::size_t index) { return view_text(index); });
        }
    }

private:
    bool present(std::size_t index) const noexcept {
        return validity_ == nullptr ||
               (bytes_of(*validity_)[index / 8] & (std::byte{1} << (index % 8))) != std::byte{0};
    }

    static TextLayout layout_named(PyObject* name) {
        const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
        if (text == nullptr) PyErr_Clear();
        const std::string_view layout = text == nullptr ? "" : text;
        if (layout == "string") return TextLayout::offsets32;
        if (layout == "large_string") return TextLayout::offsets64;
        if (layout == "string_view") return TextLayout::views;
        raise_value_error(R"(an Arrow chunk's layout must be "string", "large_string" or "string_view")");
    }

    static std::unique_ptr<HeldBuffer> held_bytes(PyObject* object) {
        auto buffer = std::make_unique<HeldBuffer>("an Arrow buffer", object, BufferLayout::contiguous_vector);
        if (buffer->item_size() != 1) HeldBuffer::raise_type_error("an Arrow buffer", "a buffer of bytes");
        return buffer;
    }

    static const std::byte* bytes_of(const HeldBuffer& buffer) noexcept {
        return buffer.elements<const std::byte>().data();
    }

    template <class Visit, class TextAt>
    void visit_rows(std::size_t first_row, Visit& visit, TextAt&& text_at) const {
        for (std::size_t row = 0; row < length_; ++row) {
            const std::size_t index = offset_ + row;
            visit(first_row + row, present(index) ? std::optional<Text>(text_at(index)) : std::nullopt);
        }
    }

    template <class Offset>
    Text offset_text(std::size_t index) const noexcept {
        const std::byte* offsets = bytes_of(*buffers_[0]);
        const auto start = number_at<Offset>(offsets + (index * sizeof(Offset)));
        const auto end = number_at<Offset>(offsets + ((index + 1) * sizeof(Offset)));
        const auto* data = reinterpret_cast<const char*>(bytes_of(*buffers_[1]));
        const auto size = static_cast<std::uint32_t>(end - start);
        // Read at once, but for the last few texts of the data, after which fewer than twelve bytes lie.
        if (static_cast<std::size_t>(start) + Text::inline_size <= buffers_[1]->length()) {
            return Text::padded(data + start, size);
        }
        return {data + start, size};
    }

    // A view holds a short text in its last twelve bytes, and a longer one points into a data buffer: either way
    // twelve bytes can be read where the text starts.
    Text view_text(std::size_t index) const noexcept {
        const std::byte* view = bytes_of(*buffers_[0]) + (index * view_size);
        const auto size = number_at<std::int32_t>(view);
        const auto text_size = static_cast<std::uint32_t>(size);
        if (size <= inline_text_limit) return Text::padded(reinterpret_cast<const char*>(view + 4), text_size);
        const auto buffer = static_cast<std::size_t>(number_at<std::int32_t>(view + 8));
        const auto offset = static_cast<std::size_t>(number_at<std::int32_t>(view + 12));
        return Text::padded(reinterpret_cast<const char*>(bytes_of(*buffers_[1 + buffer])) + offset, text_size);
    }

    template <class Offset>
    bool offsets_well_formed() const noexcept {
        const std::size_t end = offset_ + length_;
        if (buffers_[0]->length() < (end + 1) * sizeof(Offset)) return false;
        const std::byte* offsets = bytes_of(*buffers_[0]);
        auto previous = number_at<Offset>(offsets + (offset_ * sizeof(Offset)));
        if (previous < 0) return false;
        for (std::size_t index = offset_ + 1; index <= end; ++index) {
            const auto next = number_at<Offset>(offsets + (index * sizeof(Offset)));
            // A text's size must fit 32 bits, as a string view's does.
            if (next < previous || static_cast<std::uint64_t>(next - previous) > UINT32_MAX) return false;
            previous = next;
        }
        return static_cast<std::uint64_t>(previous) <= buffers_[1]->length();
    }

    bool views_well_formed() const noexcept {
        if (buffers_[0]->length() < (offset_ + length_) * view_size) return false;
        const std::byte* views = bytes_of(*buffers_[0]);
        const std::size_t data_buffers = buffers_.size() - 1;
        for (std::size_t index = offset_; index < offset_ + length_; ++index) {
            const std::byte* view = views + (index * view_size);
            const auto size = number_at<std::int32_t>(view);
            if (!present(index)) continue;
            if (size < 0) return false;
            if (size <= inline_text_limit) continue;
            const auto buffer = number_at<std::int32_t>(view + 8);
            const auto offset = number_at<std::int32_t>(view + 12);
            if (buffer < 0 || static_cast<std::size_t>(buffer) >= data_buffers || offset < 0 ||
                static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(size) >
                    buffers_[1 + static_cast<std::size_t>(buffer)]->length()) {
                return false;
            }
        }
        return true;
    }

    TextLayout layout_ = TextLayout::offsets32;
    std::size_t length_ = 0;
    std::size_t offset_ = 0;
    std::unique_ptr<HeldBuffer> validity_;
    std::vector<std::unique_ptr<HeldBuffer>> buffers_;
};

// A column of Arrow strings: its chunks, in order.
class ArrowTextColumn {
public:
    explicit ArrowTextColumn(PyObject* chunks) {
        const PyRef items = PyRef::steal_or_throw(PySequence_Fast(chunks, "a column must be a sequence of chunks"));
        for (Py_ssize_t index = 0; index < PySequence_Fast_GET_SIZE(items.get()); ++index) {
            // Held while read: reading it may run Python code that takes it out of the sequence.
            const PyRef chunk = PyRef::borrow(PySequence_Fast_GET_ITEM(items.get(), index));
            chunks_.emplace_back(chunk.get());
            rows_ += chunks_.back().length();
        }
    }

    std::size_t rows() const noexcept { return rows_; }
    bool well_formed() const noexcept { return std::ranges::all_of(chunks_, &ArrowTextChunk::well_formed); }

    // Runs `visit(row, text)` for every row in order, text null for a missing value.
    template <class Visit>
    void for_each_text(Visit&& visit) const {
        std::size_t first_row = 0;
        for (const ArrowTextChunk& chunk : chunks_) {
            chunk.for_each_text(first_row, visit);
            first_row += chunk.length();
        }
    }

private:
    std::vector<ArrowTextChunk> chunks_;
    std::size_t rows_ = 0;
};

std::vector<ArrowTextColumn> held_text_columns(PyObject* sequence) {
    const PyRef items = PyRef::steal_or_throw(PySequence_Fast(sequence, "expected a sequence of columns"));
    std::vector<ArrowTextColumn> columns;
    columns.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.get())));
    for (Py_ssize_t index = 0; index < PySequence_Fast_GET_SIZE(items.get()); ++index) {
        const PyRef column = PyRef::borrow(PySequence_Fast_GET_ITEM(items.get(), index));
        columns.emplace_back(column.get());
    }
    return columns;
}

// Runs `code(column)` for every column, side by side on the pool with the interpreter lock released. `code`
// returns false for a column whose Arrow chunks do not hold their strings, which then raises ValueError.
template <class Code>
void code_columns(std::size_t column_count, Code&& code) {
    std::vector<char> well_formed(column_count, 1);
    const worker_pool::SizeEnvironment pool_size = worker_pool::read_size_environment();
    {
        ReleasedGil unlocked;
        target_encoder::global_pool(pool_size).for_each_range(0, column_count, [&](std::size_t first, std::size_t end) {
            for (std::size_t col = first; col < end; ++col) well_formed[col] = code(col) ? 1 : 0;
        });
    }
    if (!std::ranges::all_of(well_formed, [](char formed) { return formed != 0; })) {
        raise_value_error("an Arrow chunk's buffers do not hold its strings");
    }
}

// Runs `write(row, code)` for every row of the column, in order: `missing`
// for a missing value, else the text's code. While `batched()` is false the
// texts are coded one at a time by `code_of(text)`, then a batch at a time
// by `code_batch(texts, codes)`, which overlaps their lookups' cache misses.
template <class CodeOf, class Batched, class CodeBatch, class Write>
void code_rows(const ArrowTextColumn& column, std::int64_t missing, CodeOf&& code_of, Batched&& batched,
               CodeBatch&& code_batch, Write&& write) {
    constexpr std::size_t batch_size = target_encoder::text_batch_size;
    std::array<Text, batch_size> texts;
    std::array<std::size_t, batch_size> rows;
    std::array<std::int64_t, batch_size> codes;
    std::size_t pending = 0;
    const auto code_pending = [&] {
        code_batch(std::span<const Text>(texts.data(), pending), std::span(codes.data(), pending));
        for (std::size_t index = 0; index < pending; ++index) write(rows[index], codes[index]);
        pending = 0;
    };
    column.for_each_text([&](std::size_t row, std::optional<Text> text) {
        if (!text.has_value()) {
            write(row, missing);
            return;
        }
        if (!batched()) {
            write(row, code_of(*text));
            return;
        }
        texts[pending] = *text;
        rows[pending] = row;
        if (++pending == batch_size) code_pending();
    });
    code_pending();
}

// code_rows with each text's code by first appearance in `seen`. Batches
// start only once `seen` holds many texts, so that none is pending before
// then and the codes keep their order of first appearance.
template <class Write>
void code_in_batches(const ArrowTextColumn& column, target_encoder::FirstSeenTexts& seen, Write&& write,
                     std::int64_t missing) {
    code_rows(
        column, missing, [&](Text text) { return seen.code_of(text); }, [&] { return seen.codes_faster_in_batches(); },
        [&](std::span<const Text> texts, std::span<std::int64_t> codes) { seen.code_batch(texts, codes); }, write);
}

constexpr std::array<Parameter, 3> text_codes_parameters = {Parameter{"columns", true}, Parameter{"missing", true},
                                                            Parameter{"codes", true}};

constexpr std::array<Parameter, 6> text_lookups_parameters = {
    Parameter{"columns", true}, Parameter{"categories", true}, Parameter{"positions", true},
    Parameter{"unknown", true}, Parameter{"missing", true},    Parameter{"codes", true}};

}  // namespace

PyObject* text_codes(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        std::array<PyRef, text_codes_parameters.size()> bound;
        bind_arguments("text_codes()", text_codes_parameters, args, kwargs, bound);
        const std::vector<ArrowTextColumn> columns = held_text_columns(bound[0].get());
        const std::int64_t missing = convert_int64("missing", bound[1].get());
        const std::vector<std::unique_ptr<HeldBuffer>> codes =
            held_items("codes", bound[2].get(), BufferLayout::writable_vector, check_integers);
        bool fits = codes.size() == columns.size();
        for (std::size_t col = 0; fits && col < columns.size(); ++col)
            fits = codes_fit(*codes[col], columns[col].rows(), missing);
        if (!fits)
            raise_value_error("text_codes() needs a codes array per column, of its length, wide enough for its codes");
        // Each column's texts, and in byte order, those that hold the categories' bytes.
        std::vector<target_encoder::FirstSeenTexts> seen_texts(columns.size());
        std::vector<std::vector<Text>> texts(columns.size());
        code_columns(columns.size(), [&](std::size_t col) {
            if (!columns[col].well_formed()) return false;
            target_encoder::FirstSeenTexts& seen = seen_texts[col];
            with_integers<true>(*codes[col], [&](auto column_codes) {
                using Code = typename decltype(column_codes)::element_type;
                code_in_batches(
                    columns[col], seen,
                    [&](std::size_t row, std::int64_t code) { column_codes[row] = static_cast<Code>(code); }, missing);
                // Renumbered in byte order, the order of the code points the categories are sorted by.
                const std::vector<std::int64_t> ranks = target_encoder::byte_order_ranks(seen.texts());
                for (Code& code : column_codes) {
                    if (code != static_cast<Code>(missing))
                        code = static_cast<Code>(ranks[static_cast<std::size_t>(code)]);
                }
                texts[col].resize(seen.texts().size());
                for (std::size_t code = 0; code < ranks.size(); ++code) {
                    texts[col][static_cast<std::size_t>(ranks[code])] = seen.texts()[code];
                }
            });
            return true;
        });
        PyRef list = PyRef::steal_or_throw(PyList_New(static_cast<Py_ssize_t>(columns.size())));
        for (std::size_t col = 0; col < columns.size(); ++col) {
            PyRef strings = PyRef::steal_or_throw(PyList_New(static_cast<Py_ssize_t>(texts[col].size())));
            for (std::size_t code = 0; code < texts[col].size(); ++code) {
                std::array<char, Text::inline_size> room{};
                const std::string_view bytes = texts[col][code].bytes_in(room);
                PyObject* string = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
                if (string == nullptr) throw_python_error();
                PyList_SET_ITEM(strings.get(), static_cast<Py_ssize_t>(code), string);
            }
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(col), strings.release());
        }
        return list.release();
    });
}

PyObject* text_lookups(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        std::array<PyRef, text_lookups_parameters.size()> bound;
        bind_arguments("text_lookups()", text_lookups_parameters, args, kwargs, bound);
        const std::vector<ArrowTextColumn> columns = held_text_columns(bound[0].get());
        const std::vector<ArrowTextColumn> categories = held_text_columns(bound[1].get());
        const std::vector<std::unique_ptr<HeldBuffer>> positions =
            held_items("positions", bound[2].get(), BufferLayout::contiguous_vector, check_integers);
        const std::int64_t unknown = convert_int64("unknown", bound[3].get());
        const std::int64_t missing = convert_int64("missing", bound[4].get());
        const std::vector<std::unique_ptr<HeldBuffer>> codes =
            held_items("codes", bound[5].get(), BufferLayout::writable_vector, check_integers);
        bool fits =
            categories.size() == columns.size() && positions.size() == columns.size() && codes.size() == columns.size();
        for (std::size_t col = 0; fits && col < columns.size(); ++col) {
            std::int64_t least = std::min(unknown, missing);
            std::int64_t greatest = std::max(unknown, missing);
            with_integers(*positions[col], [&](auto column_positions) {
                for (const auto position : column_positions) {
                    least = std::min(least, widened(position));
                    greatest = std::max(greatest, widened(position));
                }
            });
            fits = positions[col]->length() >= categories[col].rows() && codes[col]->length() == columns[col].rows() &&
                   holds_numbers(*codes[col], least, greatest);
        }
        if (!fits) {
            raise_value_error(
                "text_lookups() needs categories, positions of each and a codes array of its length wide enough for "
                "them, for every column");
        }
        code_columns(columns.size(), [&](std::size_t col) {
            if (!columns[col].well_formed() || !categories[col].well_formed()) return false;
            target_encoder::TextCodes code_of(target_encoder::lookup_room(categories[col].rows()));
            with_integers(*positions[col], [&](auto column_positions) {
                categories[col].for_each_text([&](std::size_t row, std::optional<Text> text) {
                    if (text.has_value()) code_of.try_emplace(*text, widened(column_positions[row]));
                });
            });
            const bool batched = target_encoder::text_batches_pay(code_of.size());
            with_integers<true>(*codes[col], [&](auto column_codes) {
                using Code = typename decltype(column_codes)::element_type;
                code_rows(
                    columns[col], missing,
                    [&](Text text) {
                        const std::int64_t* found = code_of.find(text);
                        return found != nullptr ? *found : unknown;
                    },
                    [&] { return batched; },
                    [&](std::span<const Text> texts, std::span<std::int64_t> found) {
                        target_encoder::find_batch(code_of, texts, found, unknown);
                    },
                    [&](std::size_t row, std::int64_t code) { column_codes[row] = static_cast<Code>(code); });
            });
            return true;
        });
        Py_RETURN_NONE;
    });
}

}  // namespace zelvane
