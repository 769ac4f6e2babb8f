#pragma once

#include <Python.h>

#include <new>
#include <stdexcept>
#include <string>

#include "fixed_texts.hpp"
#include "py_ref.hpp"
#include "target_encoder/abort.hpp"

namespace zelvane {

// Takes the pending exception off the interpreter and renders it on one
// line: its class, its value and its traceback.
std::string take_error_rendering();

// Raises the process's PanicException with `message`, clearing whatever
// exception was pending first.
void raise_panic(const std::string& message) noexcept;

// Gives a conversion failure of parameter `name` its final form: an exact
// TypeError gets the parameter's name in front, anything else passes as is.
[[noreturn]] void throw_named_failure(const char* name);

// Raises TypeError "'<type>' object cannot be converted to '<target>'" for
// an object of the wrong type.
[[noreturn]] void throw_not_convertible(PyObject* object, const char* target);

// Raises ValueError with `message`: arguments of a call that do not fit together.
[[noreturn]] inline void raise_value_error(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    throw_python_error();
}

// Runs an entry point's body and turns every C++ failure into a Python
// exception, returning null in that case.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const PythonError&) {
    } catch (const target_encoder::Abort& abort) {
        raise_panic(abort.message());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        // Only a size beyond what can be allocated raises this here.
        PyErr_NoMemory();
    } catch (const std::exception& failure) {
        raise_panic(failure.what());
    } catch (...) {
        raise_panic(unknown_failure_message);
    }
    return nullptr;
}

}  // namespace zelvane
