#pragma once

#include <Python.h>

#include <utility>

namespace zelvane {

// Thrown when the interpreter has an exception set that the entry point
// should return as it is.
struct PythonError {};

[[noreturn]] inline void throw_python_error() { throw PythonError{}; }

// Owns one reference to a Python object. Whether a raw pointer is adopted
// (steal) or shared (borrow) is always spelled out at the call site.
class PyRef {
public:
    PyRef() noexcept = default;
    static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
    static PyRef borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return PyRef(object);
    }
    // Adopts a new reference from a call that returns null on failure.
    static PyRef steal_or_throw(PyObject* object) {
        if (object == nullptr) throw_python_error();
        return PyRef(object);
    }

    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        PyRef(std::move(other)).swap(*this);
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    void swap(PyRef& other) noexcept { std::swap(object_, other.object_); }

private:
    explicit PyRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace zelvane
