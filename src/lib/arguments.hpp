#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

#include "py_ref.hpp"

namespace zelvane {

struct Parameter {
    const char* name;
    bool required;
};

// Matches positional and keyword arguments with `parameters` in order and
// stores a reference to one object per parameter in `bound`, empty where an
// optional parameter was left out. The references are owned: a conversion
// may run Python code that empties the caller's keyword dict. The caller's
// dict is not changed. On a mismatch, raises TypeError with a message that
// begins with `label`.
void bind_arguments(const char* label, std::span<const Parameter> parameters, PyObject* args, PyObject* kwargs,
                    std::span<PyRef> bound);

// The interpreter's own float and index conversions, failures named after
// the parameter.
double convert_float(const char* name, PyObject* value);
std::uint64_t convert_count(const char* name, PyObject* value);
// A Python integer that a signed 64-bit one holds; ValueError for another.
std::int64_t convert_int64(const char* name, PyObject* value);

}  // namespace zelvane
