/*
 * Matches a call's positional and keyword arguments to a fixed parameter list and converts single
 * arguments to C++ numbers. `bind_arguments` checks the call's shape, and the `convert_*`
 * functions then read individual bound objects. Every failure sets a Python exception and leaves
 * through `throw_python_error`.
 */
#include "arguments.hpp"

#include "failure.hpp"
#include "fixed_texts.hpp"
#include "py_ref.hpp"

namespace zelvane {

void bind_arguments(const char* label, std::span<const Parameter> parameters, PyObject* args, PyObject* kwargs,
                    std::span<PyRef> bound) {
    const Py_ssize_t given = PyTuple_Size(args);
    PyRef keywords;
    // Keywords are matched against a private copy, so entries can be deleted as they are bound
    // while the caller's dict stays unchanged.
    if (kwargs != nullptr) keywords = PyRef::steal_or_throw(PyDict_Copy(kwargs));
    for (std::size_t index = 0; index < parameters.size(); ++index) {
        const Parameter& parameter = parameters[index];
        const bool positional = static_cast<Py_ssize_t>(index) < given;
        PyObject* by_keyword = keywords ? PyDict_GetItemString(keywords.get(), parameter.name) : nullptr;
        if (by_keyword != nullptr) {
            // A parameter given both ways is an error before anything is stored, e.g. `fit(x,
            // data=y)` for the parameter at index 0.
            if (positional) {
                PyErr_Format(PyExc_TypeError, repeated_argument_format, label, parameter.name);
                throw_python_error();
            }
            // The value is stored in `bound` before its entry is deleted, because the dict entry
            // is what keeps the borrowed pointer valid until then.
            bound[index] = PyRef::borrow(by_keyword);
            if (PyDict_DelItemString(keywords.get(), parameter.name) < 0) throw_python_error();
        } else if (positional) {
            bound[index] = PyRef::borrow(PyTuple_GetItem(args, static_cast<Py_ssize_t>(index)));
        } else if (parameter.required) {
            PyErr_Format(PyExc_TypeError, missing_argument_format, label, parameter.name);
            throw_python_error();
        }
    }
    Py_ssize_t position = 0;
    PyObject* unexpected = nullptr;
    PyObject* ignored = nullptr;
    // Whatever is still in the copy matched no parameter; only the first key in dict order is
    // reported.
    if (keywords && PyDict_Next(keywords.get(), &position, &unexpected, &ignored)) {
        PyRef text = PyRef::steal_or_throw(PyObject_Str(unexpected));
        PyErr_Format(PyExc_TypeError, unexpected_keyword_format, label, text.get());
        throw_python_error();
    }
    // This check runs last, so a repeated or unexpected keyword is reported ahead of it. With 5
    // positional arguments to the 4 fit parameters: "takes at most 4 positional arguments (5
    // given)".
    const auto accepted = static_cast<Py_ssize_t>(parameters.size());
    if (given > accepted) {
        PyErr_Format(PyExc_TypeError, too_many_arguments_format, label, accepted, accepted == 1 ? "" : "s", given);
        throw_python_error();
    }
}

double convert_float(const char* name, PyObject* value) {
    const double converted = PyFloat_AsDouble(value);
    // -1.0 is also PyFloat_AsDouble's error value, so a real -1.0 is told apart by the absence of
    // a pending error.
    if (converted == -1.0 && PyErr_Occurred()) throw_named_failure(name);
    return converted;
}

std::uint64_t convert_count(const char* name, PyObject* value) {
    // PyNumber_Index rejects floats such as 2.5 with TypeError, which gets the parameter name. A
    // negative int raises OverflowError below, which passes on unnamed.
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (!index) throw_named_failure(name);
    const unsigned long long converted = PyLong_AsUnsignedLongLong(index.get());
    // 2**64 - 1 converts to the same bits as the error value, so only a pending error marks
    // failure.
    if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_named_failure(name);
    return converted;
}

std::int64_t convert_int64(const char* name, PyObject* value) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    // Out-of-range ints such as 2**63 only set `overflow`; the cleared error and the overflow both
    // become the same ValueError.
    if (overflow != 0 || (number == -1 && PyErr_Occurred() != nullptr)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s must hold 64-bit integers", name);
        throw_python_error();
    }
    return number;
}

}  // namespace zelvane
