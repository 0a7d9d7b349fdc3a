// The slots of the wrapper types, grouped by protocol.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "vesk/vesk.hpp"

namespace vesk::python {

void wrapper_dealloc(PyObject* self);
// The cycle collector's slots (wrapper/collection.cpp).
int wrapper_traverse(PyObject* self, visitproc visit, void* arg);
int wrapper_clear(PyObject* self);
// Reports the Python objects a host value holds, by the wrappers' rule: only
// through values no one else holds (a host reference count of one).
int visit_host_value(const Any& value, visitproc visit, void* arg);

// Slots every wrapper type has: attributes, text, hash, comparison,
// iteration.
void install_common_slots(PyTypeObject* type);
// Text conversion and representation.
void install_text_slots(PyTypeObject* type);
// The host call, by tuple and by vectorcall.
void install_call_slot(PyTypeObject* type);
// The host call in the interpreter's vectorcall convention, which every
// wrapper stores (vesk_object::vectorcall); types with the call slot use it.
PyObject* wrapper_vectorcall(PyObject* self, PyObject* const* arguments, std::size_t count_and_flags,
                             PyObject* names);
// Number, sequence and mapping tables chosen by trait bits (trait_sequence,
// trait_mapping, trait_keyed); `numbers` adds the number table.
void install_protocol_tables(PyTypeObject* type, std::uint64_t traits, bool numbers = true);

// The getter and setter of a class wrapper type's property entries; the
// closure is the property's name.
PyObject* class_property_getter(PyObject* self, void* closure);
int class_property_setter(PyObject* self, PyObject* value, void* closure);

}  // namespace vesk::python
