/*
 * Builds heap types from a slot list: base object, the given dealloc, a tp_new that always
 * refuses, then any extra slots. Also supplies the matching final deallocation step.
 */
#include "heap_type.hpp"

#include <vector>

#include "fixed_texts.hpp"

namespace zelvane {
namespace {

PyObject* refuse_construction(PyTypeObject*, PyObject*, PyObject*) noexcept {
    PyErr_SetString(PyExc_TypeError, no_constructor_message);
    return nullptr;
}

}  // namespace

PyTypeObject* new_heap_type(const char* name, int basic_size, destructor dealloc,
                            std::span<const PyType_Slot> extra_slots) {
    std::vector<PyType_Slot> slots = {{Py_tp_base, &PyBaseObject_Type},
                                      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
                                      {Py_tp_new, reinterpret_cast<void*>(&refuse_construction)}};
    slots.insert(slots.end(), extra_slots.begin(), extra_slots.end());
    // PyType_FromSpec reads slots up to this zero entry.
    slots.push_back({0, nullptr});
    PyType_Spec spec = {name, basic_size, 0, Py_TPFLAGS_DEFAULT, slots.data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

void free_heap_instance(PyObject* self) noexcept {
    // The type is read before freeing, since `self` is invalid afterwards. Each instance of a heap
    // type holds a reference to its type, which is dropped last.
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(type);
}

}  // namespace zelvane
