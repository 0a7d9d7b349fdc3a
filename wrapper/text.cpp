// Text of wrapped host values.
#include "bridge/conversion.hpp"
#include "language/renderer.hpp"
#include "wrapper/shielded.hpp"
#include "wrapper/slots.hpp"
#include "wrapper/vesk_object.hpp"

namespace vesk::python {
namespace {

// The value's own conversion to String when it has one, else its display.
PyObject* wrapper_str(PyObject* self) {
  return shielded<PyObject*>(nullptr, "a text conversion", [&]() -> PyObject* {
    const Any value = from_python(self);
    if (auto convertible = I_Convertible::cast(value)) {
      const Any text = force(convertible->tryInto(String::getClass()));
      if (!text.is_none() && !Error::cast(text)) return to_python(text);
    }
    return to_python(display(value));
  });
}

// The value as Python source; values without a written form raise.
PyObject* wrapper_repr(PyObject* self) {
  return shielded<PyObject*>(nullptr, "a representation",
                             [&]() -> PyObject* { return to_python(render_python_code(from_python(self))); });
}

}  // namespace

void install_text_slots(PyTypeObject* type) {
  type->tp_str = wrapper_str;
  type->tp_repr = wrapper_repr;
}

}  // namespace vesk::python
