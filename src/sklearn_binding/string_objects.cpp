// Columns of Python strings coded by a hash map of the strings themselves:
// each string's hash is the one it caches, and a string met again is most
// often the very same object, which compares at once.
#include "sklearn_binding/string_objects.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lib/arguments.hpp"
#include "lib/failure.hpp"
#include "lib/py_ref.hpp"
#include "sklearn_binding/held_buffer.hpp"
#include "target_encoder/category_map.hpp"

namespace zelvane {
namespace {

// A Python string with its hash, as a map key; the column that holds the
// string keeps it alive while the map lives.
struct StringObject {
    PyObject* string;
    Py_hash_t hash;

    friend bool operator==(const StringObject& left, const StringObject& right) noexcept {
        if (left.string == right.string) return true;
        if (left.hash != right.hash) return false;
        // Strings are stored at the narrowest width that holds their characters, so equal ones have equal kinds.
        const Py_ssize_t length = PyUnicode_GET_LENGTH(left.string);
        const auto kind = static_cast<std::size_t>(PyUnicode_KIND(left.string));
        return length == PyUnicode_GET_LENGTH(right.string) && kind == PyUnicode_KIND(right.string) &&
               std::memcmp(PyUnicode_DATA(left.string), PyUnicode_DATA(right.string),
                           static_cast<std::size_t>(length) * kind) == 0;
    }
};

struct StringObjectHash {
    std::uint64_t operator()(const StringObject& key) const noexcept {
        return target_encoder::mixed_bits(static_cast<std::uint64_t>(key.hash));
    }
};

constexpr std::array<Parameter, 4> string_object_codes_parameters = {
    Parameter{"columns", true}, Parameter{"missing_values", true}, Parameter{"missing", true},
    Parameter{"codes", true}};

// Whether a value is missing: None, a float NaN, or one of the given objects.
bool is_missing(PyObject* value, const std::vector<PyObject*>& missing_values) noexcept {
    if (value == Py_None) return true;
    if (PyFloat_Check(value)) return std::isnan(PyFloat_AS_DOUBLE(value));
    return std::ranges::find(missing_values, value) != missing_values.end();
}

// The column's codes written to `codes` and its categories in first-seen
// order; nothing for a column holding a value that is neither a string nor
// missing. Holds the interpreter lock throughout: the column's objects are
// only read while no other thread can change the column.
template <class Code>
std::optional<std::vector<PyObject*>> code_strings(target_encoder::StridedVector<PyObject* const> column,
                                                   const std::vector<PyObject*>& missing_values, Code missing,
                                                   std::span<Code> codes) {
    target_encoder::KeyMap<StringObject, Code, StringObjectHash> code_of;
    std::vector<PyObject*> categories;
    for (std::size_t row = 0; row < column.size; ++row) {
        PyObject* value = column[row];
        if (!PyUnicode_CheckExact(value) || !PyUnicode_IS_READY(value)) {
            if (!is_missing(value, missing_values)) return std::nullopt;
            codes[row] = missing;
            continue;
        }
        // A string's hash never fails: it is computed from its characters, then kept in the string.
        const StringObject key{value, PyObject_Hash(value)};
        if (const Code* code = code_of.find(key)) {
            codes[row] = *code;
            continue;
        }
        const auto code = static_cast<Code>(categories.size());
        code_of.try_emplace(key, code);
        categories.push_back(value);
        codes[row] = code;
    }
    return categories;
}

}  // namespace

PyObject* string_object_codes(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        std::array<PyRef, string_object_codes_parameters.size()> bound;
        bind_arguments("string_object_codes()", string_object_codes_parameters, args, kwargs, bound);
        const std::vector<std::unique_ptr<HeldBuffer>> columns = held_items(
            "columns", bound[0].get(), BufferLayout::strided_vector, [](const char* name, const HeldBuffer& buffer) {
                if (buffer.kind() != 'O' || !buffer.strides_whole(sizeof(PyObject*))) {
                    HeldBuffer::raise_type_error(name, "an array of objects");
                }
            });
        const PyRef markers = PyRef::steal_or_throw(PySequence_Tuple(bound[1].get()));
        PyObject** const marker_items = PySequence_Fast_ITEMS(markers.get());
        const std::vector<PyObject*> missing_values(marker_items, marker_items + PyTuple_GET_SIZE(markers.get()));
        const std::int64_t missing = convert_int64("missing", bound[2].get());
        const std::vector<std::unique_ptr<HeldBuffer>> codes =
            held_items("codes", bound[3].get(), BufferLayout::writable_vector, check_integers);
        bool fits = codes.size() == columns.size();
        for (std::size_t col = 0; fits && col < columns.size(); ++col)
            fits = codes_fit(*codes[col], columns[col]->length(), missing);
        if (!fits) {
            raise_value_error(
                "string_object_codes() needs a codes array per column, of its length, wide enough for its codes");
        }
        PyRef list = PyRef::steal_or_throw(PyList_New(static_cast<Py_ssize_t>(columns.size())));
        for (std::size_t col = 0; col < columns.size(); ++col) {
            const std::optional<std::vector<PyObject*>> categories =
                with_integers<true>(*codes[col], [&](auto column_codes) {
                    using Code = typename decltype(column_codes)::element_type;
                    return code_strings<Code>(columns[col]->strided_elements<PyObject*>(), missing_values,
                                              static_cast<Code>(missing), column_codes);
                });
            if (!categories) {
                Py_INCREF(Py_None);
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(col), Py_None);
                continue;
            }
            PyRef strings = PyRef::steal_or_throw(PyList_New(static_cast<Py_ssize_t>(categories->size())));
            for (std::size_t code = 0; code < categories->size(); ++code) {
                Py_INCREF((*categories)[code]);
                PyList_SET_ITEM(strings.get(), static_cast<Py_ssize_t>(code), (*categories)[code]);
            }
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(col), strings.release());
        }
        return list.release();
    });
}

}  // namespace zelvane
