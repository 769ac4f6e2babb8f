#pragma once

#include <Python.h>

#include <span>

namespace zelvane {

// A type of this module's own, whose instances only the module creates:
// calling it from Python raises TypeError. `name` must outlive the process
// (a literal): older interpreters keep pointing into it. `dealloc` must end
// with `free_heap_instance`. `extra_slots` adds methods, a docstring and the
// like. Null, with the exception set, when the type cannot be created.
PyTypeObject* new_heap_type(const char* name, int basic_size, destructor dealloc,
                            std::span<const PyType_Slot> extra_slots);

// The last step of deallocating an instance of such a type, once what it
// holds is released: frees the memory and drops its reference to the type.
void free_heap_instance(PyObject* self) noexcept;

}  // namespace zelvane
