#include "failure.hpp"

namespace zelvane {
namespace {

constexpr const char* panic_exception_name = "_zelvane_runtime.PanicException";

std::string text_of(PyObject* object) {
    if (object == nullptr) return "None";
    PyRef text = PyRef::steal(PyObject_Repr(object));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "<unrepresentable object>";
    }
    return utf8;
}

}  // namespace

std::string take_error_rendering() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef owned_type = PyRef::steal(type);
    PyRef owned_value = PyRef::steal(value);
    PyRef owned_traceback = PyRef::steal(traceback);
    return "exception " + text_of(type) + " with value " + text_of(value) + " and traceback " +
           text_of(traceback);
}

void raise_panic(const std::string& message) noexcept {
    static PyObject* panic_type = nullptr;
    PyErr_Clear();
    if (panic_type == nullptr) {
        panic_type = PyErr_NewException(panic_exception_name, PyExc_BaseException, nullptr);
        if (panic_type == nullptr) return;
    }
    PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!text) return;
    PyErr_SetObject(panic_type, text.get());
}

void throw_named_failure(const char* name) {
    if (PyErr_Occurred() != PyExc_TypeError) throw_python_error();
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef owned_type = PyRef::steal(type);
    PyRef owned_value = PyRef::steal(value);
    PyRef owned_traceback = PyRef::steal(traceback);
    PyRef text = PyRef::steal(PyObject_Str(value));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 == nullptr) PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, utf8 != nullptr ? utf8 : "");
    throw_python_error();
}

}  // namespace zelvane
