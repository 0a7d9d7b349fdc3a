/*
 * Classifies how Python would bind a named attribute of the Python type behind a host class.
 * python_method_kind_of enters the class's owning interpreter and turns the name into a str.
 * raw_attribute then walks the type's method resolution order, reading each class dictionary
 * directly, so no descriptor or __getattr__ runs. The type of the object it finds picks the kind.
 * A failure at any step gives not_python and clears the Python error.
 */
#include "tools/python_member_kind.hpp"

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/owner_entry.hpp"
#include "entry/python_activity.hpp"
#include "proxy/python_type_class.hpp"

namespace vesk::python {
namespace {

// The raw attribute, as inspect.getattr_static finds it on a type; null
// when none. Reading the dictionaries with a str key runs no Python code.
py_ref raw_attribute(PyObject* type, PyObject* name) {
  // Takes its own reference to tp_mro so the tuple stays alive through the loop; a type whose
  // tp_mro is null gives no attribute.
  py_ref mro = py_ref::steal(Py_XNewRef(reinterpret_cast<PyTypeObject*>(type)->tp_mro));
  if (!mro || !PyTuple_Check(mro.get())) return {};
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
    PyObject* base = PyTuple_GET_ITEM(mro.get(), i);
    if (!PyType_Check(base)) continue;
    py_ref dict = py_ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
    PyObject* found = nullptr;
    // PyDict_GetItemRef gives 1 with a new reference, 0 when the key is absent and -1 on error;
    // the first base holding the name wins, as in attribute lookup.
    if (dict && PyDict_GetItemRef(dict.get(), name, &found) > 0) return py_ref::steal(found);
    // An error from one dictionary is cleared so that the later bases are still searched.
    clear_python_error();
  }
  return {};
}

}  // namespace

python_method_kind python_method_kind_of(const Class_Generic& cls, const String& name) {
  const auto* python_class = dynamic_cast<const object_value_python_type*>(&cls.impl());
  if (!python_class) return python_method_kind::not_python;
  const owner_entry gil(python_class->owner());
  PyObject* type = gil.entered() ? python_class->python_type() : nullptr;
  if (!type) return python_method_kind::not_python;
  py_ref key = py_ref::steal(to_python(name));
  py_ref raw = key ? raw_attribute(type, key.get()) : py_ref();
  clear_python_error();
  if (!raw) return python_method_kind::not_python;
  PyObject* value = raw.get();
  // staticmethod and classmethod objects also implement __get__, so they must be tested before the
  // general descriptor test below.
  if (PyObject_TypeCheck(value, &PyStaticMethod_Type)) return python_method_kind::static_method;
  if (PyObject_TypeCheck(value, &PyClassMethod_Type)) return python_method_kind::class_bound;
  if (PyObject_TypeCheck(value, &PyClassMethodDescr_Type)) return python_method_kind::class_unbound;
  // Any other object with __get__, such as a function or property, binds to the instance; one
  // without, such as a callable instance stored on the class, binds to nothing.
  if (Py_TYPE(value)->tp_descr_get) return python_method_kind::instance;
  return python_method_kind::static_method;
}

}  // namespace vesk::python
