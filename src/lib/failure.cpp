/*
 * Turns the interpreter's pending exception into text, into the module's panic exception, or into
 * a TypeError carrying a parameter name. Each function that raises ends in `throw_python_error`,
 * so callers unwind as C++ exceptions.
 */
#include "failure.hpp"

#include "fixed_texts.hpp"

namespace zelvane {
namespace {

std::string text_of(PyObject* object) {
    // A pending error can lack a traceback, which appears as "None".
    if (object == nullptr) return "None";
    PyRef text = PyRef::steal(PyObject_Repr(object));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "<unrepresentable object>";
    }
    return utf8;
}

struct PendingError {
    PyRef type;
    PyRef value;
    PyRef traceback;
};

// Takes the pending exception off the interpreter, normalised.
PendingError take_pending_error() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalising makes `value` an exception instance, so its str and repr describe the exception
    // itself.
    PyErr_NormalizeException(&type, &value, &traceback);
    return {PyRef::steal(type), PyRef::steal(value), PyRef::steal(traceback)};
}

}  // namespace

std::string take_error_rendering() {
    const PendingError error = take_pending_error();
    return "exception " + text_of(error.type.get()) + " with value " + text_of(error.value.get()) + " and traceback " +
           text_of(error.traceback.get());
}

void raise_panic(const std::string& message) noexcept {
    // The panic type is created on the first call and kept for the rest of the process. If
    // creating it or the message fails, that failure's exception is left pending instead.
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
    // Only an exact TypeError is renamed; subclasses and other errors pass unchanged. For example,
    // a TypeError "X" for parameter `smoothing` becomes "argument 'smoothing': X".
    if (PyErr_Occurred() != PyExc_TypeError) throw_python_error();
    const PendingError error = take_pending_error();
    PyRef text = PyRef::steal(PyObject_Str(error.value.get()));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    // If str() of the value fails, the error is dropped and an empty text follows the name.
    if (utf8 == nullptr) PyErr_Clear();
    PyErr_Format(PyExc_TypeError, named_failure_format, name, utf8 != nullptr ? utf8 : "");
    throw_python_error();
}

void throw_not_convertible(PyObject* object, const char* target) {
    PyRef qualname =
        PyRef::steal_or_throw(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
    PyErr_Format(PyExc_TypeError, not_convertible_format, qualname.get(), target);
    throw_python_error();
}

}  // namespace zelvane
