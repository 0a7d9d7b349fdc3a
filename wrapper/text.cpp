// Text of wrapped host values.
#include "bridge/conversion.hpp"
#include "wrapper/slots.hpp"
#include "wrapper/vesk_object.hpp"

namespace vesk::python {
namespace {

// The value's own conversion to String when it has one, else its display.
PyObject* wrapper_str(PyObject* self) {
  const Any value = from_python(self);
  if (auto convertible = I_Convertible::cast(value)) {
    const Any text = force(convertible->tryInto(String::getClass()));
    if (!text.is_none() && !Error::cast(text)) return to_python(text);
  }
  return to_python(display(value));
}

}  // namespace

void install_text_slots(PyTypeObject* type) { type->tp_str = wrapper_str; }

}  // namespace vesk::python
