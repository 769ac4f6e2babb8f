#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

namespace zelvane {

struct Parameter {
    const char* name;
    bool required;
};

// Matches positional and keyword arguments with `parameters` in order and
// stores one borrowed object per parameter in `bound`, null where an
// optional parameter was left out. The caller's keyword dict is not changed.
// On a mismatch, raises TypeError with a message that begins with `label`.
void bind_arguments(const char* label, std::span<const Parameter> parameters, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> bound);

// The interpreter's own float and index conversions, failures named after
// the parameter.
double convert_float(const char* name, PyObject* value);
std::uint64_t convert_count(const char* name, PyObject* value);

}  // namespace zelvane
