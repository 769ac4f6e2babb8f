// The only translation unit that includes NumPy's headers: the API table
// lives here and is loaded on first use.
#define PY_ARRAY_UNIQUE_SYMBOL zelvane_numpy_api
#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#include "numpy_api.hpp"

#include <numpy/arrayobject.h>

#include <array>
#include <string>

#include "failure.hpp"
#include "fixed_texts.hpp"
#include "heap_type.hpp"
#include "py_ref.hpp"
#include "target_encoder/abort.hpp"

namespace zelvane {
namespace {

// The header keeps its own copies of these type numbers, so this assertion, in the one unit that
// sees NumPy's headers, fails the build if they ever disagree.
static_assert(numpy_float32_type_number == NPY_FLOAT && numpy_float64_type_number == NPY_DOUBLE &&
              numpy_int64_type_number == NPY_INT64);

// NumPy 2 moved its C extension; the old name still works there but warns.
PyRef import_numpy_core() {
    // Only ModuleNotFoundError falls back to the old name; any other import error returns null
    // with the exception still set.
    PyRef module = PyRef::steal(PyImport_ImportModule("numpy._core._multiarray_umath"));
    if (!module && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        module = PyRef::steal(PyImport_ImportModule("numpy.core._multiarray_umath"));
    }
    return module;
}

void load_numpy_api() {
    // PyArray_API stays null until a table is fully accepted, so this check makes every later call
    // free.
    if (PyArray_API != nullptr) return;
    PyRef module = import_numpy_core();
    if (!module) target_encoder::abort_call(numpy_import_failure);
    PyRef capsule = PyRef::steal(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
    if (!capsule) target_encoder::abort_call(numpy_capsule_failure);
    // A null table here means the capsule held no pointer, and it is treated like a missing
    // capsule.
    void** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (table == nullptr) target_encoder::abort_call(numpy_capsule_failure);
    // The descriptor accessors of NumPy 2's headers read the running
    // version to pick the right struct layout; set it the way NumPy does.
    PyArray_API = table;
    // The table must already be in PyArray_API, because this version query is itself an entry of
    // that table.
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
    if (PyArray_RUNTIME_VERSION < NPY_FEATURE_VERSION) {
        // The table is cleared again so that the check above never takes a table that is too old
        // as loaded.
        PyArray_API = nullptr;
        target_encoder::abort_call(numpy_too_old_failure);
    }
    // The module and the capsule stay referenced for the life of the process.
    module.release();
    capsule.release();
}

// The names in messages, indexed by type number.
static_assert(NPY_BOOL == 0 && NPY_ULONGLONG == 10 && NPY_DOUBLE == 12 && NPY_CLONGDOUBLE == 16 && NPY_OBJECT == 17);
// A number outside 0..17, for example -1 or 18, gives "Unknown"; 12, which is NPY_DOUBLE by the
// assertion above, gives "Float64".
const char* element_type_name(int type_number) {
    static constexpr std::array<const char*, 18> names = {
        "Bool",  "Int8",   "Uint8",   "Int16",   "Uint16",  "Int32",     "Uint32",    "Int64",   "Uint64",
        "Int64", "Uint64", "Float32", "Float64", "Unknown", "Complex32", "Complex64", "Unknown", "Object"};
    if (type_number < 0 || type_number >= static_cast<int>(names.size())) return "Unknown";
    return names[static_cast<std::size_t>(type_number)];
}

// A Python object that owns a matrix block, so that an array can use it as its base and free the
// block when it dies.
template <std::floating_point T>
struct SliceBox {
    PyObject_HEAD
    T* buffer;
    target_encoder::BlockDeleter<T> free_buffer;
    std::size_t length;
};

template <std::floating_point T>
void slice_box_dealloc(PyObject* self) noexcept {
    auto* box = reinterpret_cast<SliceBox<T>*>(self);
    // The block is freed with the deleter taken from it at creation, then the instance itself is
    // freed.
    box->free_buffer(box->buffer);
    free_heap_instance(self);
}

template <std::floating_point T>
PyTypeObject* slice_box_type() {
    // One heap type per element type T, made on the first call and kept for the life of the
    // process.
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        const PyType_Slot doc[] = {{Py_tp_doc, const_cast<char*>(slice_box_doc)}};
        type = new_heap_type(slice_box_name, sizeof(SliceBox<T>), &slice_box_dealloc<T>, doc);
        if (type == nullptr) target_encoder::abort_call(std::string(class_setup_failure) + "SliceBox");
    }
    return type;
}

template <std::floating_point T>
PyRef new_slice_box(target_encoder::Block<T> buffer, std::size_t length) {
    PyTypeObject* type = slice_box_type<T>();
    PyObject* box = PyType_GenericAlloc(type, 0);
    if (box == nullptr) target_encoder::abort_call(object_creation_failure + take_error_rendering());
    // The deleter is copied before release(), which leaves the block empty, so the box owns the
    // memory and knows how to free it.
    reinterpret_cast<SliceBox<T>*>(box)->free_buffer = buffer.get_deleter();
    reinterpret_cast<SliceBox<T>*>(box)->buffer = buffer.release();
    reinterpret_cast<SliceBox<T>*>(box)->length = length;
    return PyRef::steal(box);
}

}  // namespace

ByteMatrix convert_array(PyObject* object, int type_number, int dimensions) {
    load_numpy_api();
    // The exact type is compared first, so the subtype walk runs only for array subclasses.
    if (Py_TYPE(object) != &PyArray_Type && !PyType_IsSubtype(Py_TYPE(object), &PyArray_Type)) {
        throw_not_convertible(object, "PyArray<T, D>");
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const int actual_type = PyArray_DESCR(array)->type_num;
    const int actual_dimensions = PyArray_NDIM(array);
    // For a one-dimensional float32 array where a two-dimensional float64 one is expected, the
    // message receives 1, "Float32", 2 and "Float64".
    if (actual_type != type_number || actual_dimensions != dimensions) {
        PyErr_Format(PyExc_TypeError, shape_mismatch_format, actual_dimensions, element_type_name(actual_type),
                     dimensions, element_type_name(type_number));
        throw_python_error();
    }
    const npy_intp* shape = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    const bool two_dimensional = dimensions == 2;
    // NumPy strides are in bytes. A one-dimensional array becomes one column with a column stride
    // of 0.
    return ByteMatrix{
        reinterpret_cast<const std::byte*>(PyArray_DATA(array)),
        static_cast<std::size_t>(shape[0]),
        two_dimensional ? static_cast<std::size_t>(shape[1]) : 1,
        strides[0],
        two_dimensional ? strides[1] : 0,
        PyArray_ISBYTESWAPPED(array),
    };
}

ByteMatrix convert_named_array(const char* name, PyObject* value, int type_number, int dimensions) {
    try {
        return convert_array(value, type_number, dimensions);
    } catch (const PythonError&) {
        throw_named_failure(name);
    }
}

template <std::floating_point T>
PyObject* new_result_array(target_encoder::OwnedMatrix<T>&& matrix) {
    load_numpy_api();
    const target_encoder::StridedMatrix<T> view = matrix.view();
    npy_intp shape[2] = {static_cast<npy_intp>(view.rows), static_cast<npy_intp>(view.cols)};
    // The view's strides count elements, and NumPy's count bytes: a row stride of 3 float elements
    // becomes 12.
    npy_intp strides[2] = {static_cast<npy_intp>(view.row_stride * static_cast<std::ptrdiff_t>(sizeof(T))),
                           static_cast<npy_intp>(view.col_stride * static_cast<std::ptrdiff_t>(sizeof(T)))};
    // The count is read before release_block() hands the block over to the box.
    const std::size_t length = matrix.element_count();
    PyRef box = new_slice_box<T>(matrix.release_block(), length);
    // With a data pointer and no flags, NumPy neither owns nor lets anyone
    // write the buffer.
    PyObject* array = PyArray_New(&PyArray_Type, 2, shape, numpy_type_number<T>, strides, view.origin,
                                  static_cast<int>(sizeof(T)), 0, nullptr);
    if (array == nullptr) {
        PyErr_PrintEx(0);
        target_encoder::abort_call(python_api_failure);
    }
    PyRef result = PyRef::steal(array);
    // PyArray_SetBaseObject takes over the box's reference even when it fails, which is why it is
    // released here. The array then keeps the buffer alive.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), box.release()) < 0) {
        PyErr_PrintEx(0);
        target_encoder::abort_call(python_api_failure);
    }
    return result.release();
}

// The template is defined only in this file, so each element width callers use is instantiated
// here.
template PyObject* new_result_array<float>(target_encoder::OwnedMatrix<float>&&);
template PyObject* new_result_array<double>(target_encoder::OwnedMatrix<double>&&);

}  // namespace zelvane
