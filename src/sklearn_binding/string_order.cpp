// Sorting fitted categories that are Python strings without a Python
// comparison per step.
#include "sklearn_binding/string_order.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/arguments.hpp"
#include "lib/failure.hpp"
#include "lib/py_ref.hpp"
#include "lib/released_gil.hpp"
#include "sklearn_binding/held_buffer.hpp"
#include "target_encoder/text_codes.hpp"

namespace zelvane {
namespace {

constexpr std::array<Parameter, 2> string_order_parameters = {Parameter{"strings", true}, Parameter{"order", true}};

// The UTF-8 bytes of a Python string, which the string keeps as long as it lives.
target_encoder::Text utf8_text(PyObject* item) {
    if (!PyUnicode_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "string_order() needs a sequence of strings");
        throw_python_error();
    }
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(item, &size);
    if (bytes == nullptr) throw_python_error();
    if (static_cast<std::uint64_t>(size) > UINT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "string_order() takes strings of fewer than 2**32 bytes");
        throw_python_error();
    }
    return {bytes, static_cast<std::uint32_t>(size)};
}

}  // namespace

PyObject* string_order(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        std::array<PyRef, string_order_parameters.size()> bound;
        bind_arguments("string_order()", string_order_parameters, args, kwargs, bound);
        // A list of our own holds every string, so no other thread can drop one while the lock is released.
        const PyRef strings = PyRef::steal_or_throw(PySequence_List(bound[0].get()));
        const HeldBuffer order("order", bound[1].get(), BufferLayout::writable_vector);
        check_integers("order", order);
        const auto count = static_cast<std::size_t>(PyList_GET_SIZE(strings.get()));
        if (order.item_size() != sizeof(std::int64_t) || order.length() != count) {
            PyErr_SetString(PyExc_ValueError, "string_order() needs an int64 order of one element per string");
            throw_python_error();
        }
        std::vector<target_encoder::Text> texts;
        texts.reserve(count);
        for (std::size_t index = 0; index < count; ++index) {
            texts.push_back(utf8_text(PyList_GET_ITEM(strings.get(), static_cast<Py_ssize_t>(index))));
        }
        {
            ReleasedGil unlocked;
            const std::vector<std::int64_t> ranks = target_encoder::byte_order_ranks(texts);
            const std::span<std::int64_t> positions = order.elements<std::int64_t>();
            for (std::size_t index = 0; index < count; ++index) {
                positions[static_cast<std::size_t>(ranks[index])] = static_cast<std::int64_t>(index);
            }
        }
        Py_RETURN_NONE;
    });
}

}  // namespace zelvane
