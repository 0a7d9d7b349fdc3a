/*
 * Exposes host class properties as Python attributes of class wrapper types: the property's name
 * arrives as the closure, and the property is looked up on the payload again for every read and
 * write. A write converts the Python value, calls the host setter and raises a host Error as
 * RuntimeError. Both public slots run their work inside shielded, so a native exception becomes a
 * Python one and the slot answers null or -1.
 */
#include "bridge/conversion.hpp"
#include "wrapper/shielded.hpp"
#include "wrapper/slots.hpp"
#include "wrapper/vesk_object.hpp"

namespace vesk::python {
namespace {

PyObject* read_property(PyObject* self, void* closure) {
  const Any* payload = vesk_object_payload_or_raise(self);
  if (!payload) return nullptr;
  const auto ident = property_ident_untyped::literal(static_cast<const char*>(closure));
  auto property = property_of(*payload, ident);
  // If the payload no longer has a property of this name, the read raises AttributeError instead
  // of calling a getter.
  if (!property) {
    PyErr_Format(PyExc_AttributeError, "The host property is gone: %s.", static_cast<const char*>(closure));
    return nullptr;
  }
  return to_python(property->get(*payload));
}

int write_property(PyObject* self, PyObject* value, void* closure) {
  const Any* payload = vesk_object_payload_or_raise(self);
  if (!payload) return -1;
  const auto ident = property_ident_untyped::literal(static_cast<const char*>(closure));
  auto property = property_of(*payload, ident);
  // A missing property and a property with no setter both raise the same read-only AttributeError.
  if (!property || property->setter().is_none()) {
    PyErr_Format(PyExc_AttributeError, "Read-only attribute: %s.", static_cast<const char*>(closure));
    return -1;
  }
  // If conversion gives nothing, the assignment ends with -1 before the host setter runs.
  const std::optional<Any> converted = from_python_value(value);
  if (!converted) return -1;
  const Any result = property->set(*payload, *converted);
  if (auto error = Error::cast(result)) {
    PyErr_Format(PyExc_RuntimeError, "%s", error->message().toUTF8().c_str());
    return -1;
  }
  return 0;
}

}  // namespace

PyObject* class_property_getter(PyObject* self, void* closure) {
  return shielded<PyObject*>(nullptr, "a property read", [&] { return read_property(self, closure); });
}

int class_property_setter(PyObject* self, PyObject* value, void* closure) {
  return shielded(-1, "a property assignment", [&] { return write_property(self, value, closure); });
}

}  // namespace vesk::python
