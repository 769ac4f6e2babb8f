#include <Python.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "arguments.hpp"
#include "array_copy.hpp"
#include "failure.hpp"
#include "fixed_texts.hpp"
#include "heap_type.hpp"
#include "numpy_api.hpp"
#include "py_ref.hpp"
#include "released_gil.hpp"
#include "target_encoder/fixed_texts.hpp"
#include "target_encoder/matrix_encoder.hpp"

namespace zelvane {
namespace {

using target_encoder::MatrixEncoder;
using target_encoder::OwnedMatrix;
using target_encoder::TargetStatistics;
using target_encoder::WorkerPool;

constexpr std::array<Parameter, 4> fit_parameters = {Parameter{"data", true}, Parameter{"target", true},
                                                     Parameter{"smoothing", false},
                                                     Parameter{"min_samples_leaf", false}};
constexpr std::array<Parameter, 1> transform_parameters = {Parameter{"data", true}};
constexpr double default_smoothing = 1.0;
constexpr std::uint64_t default_min_samples_leaf = 2;

template <std::floating_point T>
struct EncoderObject {
    PyObject_HEAD
    MatrixEncoder<T> encoder;
};

template <std::floating_point T>
PyTypeObject* encoder_type();

// The environment is read only with the interpreter lock held: os.environ
// changes it only under the lock, and setenv frees the block that a getenv
// elsewhere may be reading.
void read_backtrace_switch() noexcept {
    target_encoder::set_backtrace_switch(std::getenv(target_encoder::backtrace_variable));
}

template <std::floating_point T>
PyObject* new_encoder_object(MatrixEncoder<T>&& fitted) {
    PyTypeObject* type = encoder_type<T>();
    auto allocate = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* object = (allocate != nullptr ? allocate : PyType_GenericAlloc)(type, 0);
    if (object == nullptr) {
        target_encoder::abort_call(std::string(failed_result_message) + ": " + take_error_rendering());
    }
    new (&reinterpret_cast<EncoderObject<T>*>(object)->encoder) MatrixEncoder<T>(std::move(fitted));
    return object;
}

template <std::floating_point T>
PyObject* fit(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    read_backtrace_switch();
    return guarded([&] {
        std::array<PyRef, fit_parameters.size()> bound;
        bind_arguments(encoder_names<T>.fit_label, fit_parameters, args, kwargs, bound);
        const auto describe_arrays = [&] {
            const ByteMatrix data = convert_named_array("data", bound[0].get(), numpy_type_number<T>, 2);
            return std::pair(data, convert_named_array("target", bound[1].get(), numpy_type_number<T>, 1));
        };
        describe_arrays();
        const double smoothing = bound[2] ? convert_float("smoothing", bound[2].get()) : default_smoothing;
        const std::uint64_t min_samples_leaf =
            bound[3] ? convert_count("min_samples_leaf", bound[3].get()) : default_min_samples_leaf;
        // The scalar conversions can run Python code that resizes or reshapes
        // the arrays, so their memory is described again, right before the copy.
        const auto arrays = describe_arrays();
        const ByteMatrix& data = arrays.first;
        const ByteMatrix& target = arrays.second;
        const worker_pool::SizeEnvironment pool_size = worker_pool::read_size_environment();
        TargetStatistics<T> statistics{static_cast<T>(smoothing), min_samples_leaf, std::nullopt};
        MatrixEncoder<T> fitted = [&] {
            // The arrays are read without the lock too, like NumPy's own
            // operations: the bound arguments keep them alive, and a thread
            // that held the lock while the pool's workers finish another
            // fit's columns would stall every Python thread. The columns
            // are fitted one after another, so an array whose columns each
            // lie in one run of memory, or are short (fitting them one after
            // another walks the same rows' cache lines again and again), is
            // read in its own layout: where it lies when its floats are
            // native and aligned, the engine told that another thread may
            // write it meanwhile, else copied in one pass in memory order.
            // The keys of other long columns are copied column by column,
            // and a target not in one run of native floats into one. Large
            // copies are shared with the pool's workers; with an empty target
            // the fit fails before it would ask for the pool, so then they do
            // not ask either.
            ReleasedGil unlocked;
            const bool copy_on_pool = target.rows != 0 && data.rows * data.cols >= 4 * copy_block_elements;
            const CopySplitter split =
                copy_on_pool ? CopySplitter::on_pool(pool_size) : CopySplitter::on_calling_thread();
            const std::optional<BlockLayout> layout = block_layout<T>(data);
            const bool keep_layout = data.rows <= target_encoder::FewCategories<T>::max_rows ||
                                     (layout && std::abs(layout->row_stride) == 1);
            const ReadableMatrix<T> keys(data, keep_layout, [&] {
                return keep_layout ? copy_matrix<T>(data, split) : copy_columns<T>(data, split);
            });
            const ReadableMatrix<T> target_values(target, true, [&] { return copy_matrix<T>(target, split); });
            return MatrixEncoder<T>::fit(
                keys.view(), target_values.view().column(0), statistics,
                [&]() -> WorkerPool& { return target_encoder::global_pool(pool_size); },
                keys.in_place() ? target_encoder::KeyMemory::shared : target_encoder::KeyMemory::fit_only);
        }();
        return new_encoder_object<T>(std::move(fitted));
    });
}

template <std::floating_point T>
PyObject* transform(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    read_backtrace_switch();
    return guarded([&] {
        std::array<PyRef, transform_parameters.size()> bound;
        bind_arguments(encoder_names<T>.transform_label, transform_parameters, args, kwargs, bound);
        const ByteMatrix data = convert_named_array("data", bound[0].get(), numpy_type_number<T>, 2);
        const MatrixEncoder<T>& encoder = reinterpret_cast<EncoderObject<T>*>(self)->encoder;
        // Data the engine can read as it lies is encoded straight into the
        // result, which gets its layout: one pass over memory instead of a
        // copy and then a pass over the copy. Other data is copied first.
        const std::optional<BlockLayout> layout = block_layout<T>(data);
        if (const auto view = layout ? layout->native_view<T>(data) : std::nullopt) {
            OwnedMatrix<T> encoded = layout->new_matrix<T>(target_encoder::PageFaults::up_front);
            encoder.transform(*view, encoded.view());
            return new_result_array<T>(std::move(encoded));
        }
        OwnedMatrix<T> keys = copy_matrix<T>(data, CopySplitter::on_calling_thread());
        encoder.transform(keys.view());
        return new_result_array<T>(std::move(keys));
    });
}

template <std::floating_point T>
void encoder_dealloc(PyObject* self) noexcept {
    reinterpret_cast<EncoderObject<T>*>(self)->encoder.~MatrixEncoder<T>();
    free_heap_instance(self);
}

// Created once per process; null (with the exception set) if that fails.
template <std::floating_point T>
PyTypeObject* encoder_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        static PyMethodDef methods[] = {
            {"fit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fit<T>)),
             METH_VARARGS | METH_KEYWORDS | METH_STATIC, ""},
            {"transform", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&transform<T>)),
             METH_VARARGS | METH_KEYWORDS, ""},
            {nullptr, nullptr, 0, nullptr}};
        const PyType_Slot method_table[] = {{Py_tp_methods, methods}};
        type = new_heap_type(encoder_names<T>.type_name, sizeof(EncoderObject<T>), &encoder_dealloc<T>, method_table);
    }
    return type;
}

// The module's __all__, created empty when it does not exist yet.
PyObject* module_all(PyObject* module) {
    PyObject* names = PyObject_GetAttrString(module, "__all__");
    if (names == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
        PyErr_Clear();
        names = PyList_New(0);
        if (names == nullptr || PyObject_SetAttrString(module, "__all__", names) < 0) {
            Py_XDECREF(names);
            throw_python_error();
        }
    }
    PyRef owned = PyRef::steal(names);
    if (!PyList_Check(names)) throw_not_convertible(names, "PyList");
    return owned.get();  // the module keeps it alive
}

// Lists the name in __all__, then sets the attribute.
void add_to_module(PyObject* module, const char* name, PyObject* value) {
    PyObject* names = module_all(module);
    PyRef text = PyRef::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(names, text.get()) < 0) {
        target_encoder::abort_call(all_append_failure + take_error_rendering());
    }
    if (PyObject_SetAttrString(module, name, value) < 0) throw_python_error();
}

template <std::floating_point T>
void add_class(PyObject* module) {
    PyTypeObject* type = encoder_type<T>();
    if (type == nullptr) {
        PyErr_PrintEx(0);
        target_encoder::abort_call(class_setup_failure + std::string(encoder_names<T>.class_name));
    }
    try {
        add_to_module(module, encoder_names<T>.class_name, reinterpret_cast<PyObject*>(type));
    } catch (const PythonError&) {
        target_encoder::abort_call(class_registration_failure + take_error_rendering());
    }
}

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, module_name, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace zelvane

PyMODINIT_FUNC PyInit_zelvane_encoders() {
    using namespace zelvane;
    read_backtrace_switch();
    return guarded([] {
        PyRef module = PyRef::steal_or_throw(PyModule_Create2(&module_definition, module_api_version));
        PyRef empty_doc = PyRef::steal_or_throw(PyUnicode_FromString(""));
        add_to_module(module.get(), "__doc__", empty_doc.get());
        add_class<double>(module.get());
        add_class<float>(module.get());
        return module.release();
    });
}
