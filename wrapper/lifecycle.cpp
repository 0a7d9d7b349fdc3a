#include "entry/gil.hpp"
#include "wrapper/bound_methods.hpp"
#include "wrapper/slots.hpp"
#include "wrapper/vesk_object.hpp"
#include "wrapper/wrapper_identity.hpp"

namespace vesk::python {

void wrapper_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<vesk_object*>(self);
  PyObject_GC_UnTrack(self);
  if (is_light_method(object) && keep_light_method(self)) return;
  gil_guard gil;
  if (object->payload) forget_wrapper(object->payload->get(), self);
  // Dropping the host value may run host finalisers; they may enter Python.
  delete std::exchange(object->payload, nullptr);
  if (is_light_method(object)) release_light_method(object);
  PyObject_GC_Del(self);
}

}  // namespace vesk::python
