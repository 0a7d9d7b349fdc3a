// The host class that stands for a Python type in signatures.
#include "bridge/conversion.hpp"
#include "bridge/python_lookup.hpp"
#include "entry/gil.hpp"
#include "proxy/python_objects.hpp"
#include "proxy/python_type_class.hpp"

namespace vesk::python {

// Maps a class to the host class for its Python type, taken from python_type_of_class or else
// builtin_python_type; an empty result means no host class corresponds.
Any fromNativeClass(const Class_Generic& cls) {
  gil_guard gil;
  // The classes of the builtin table answer as the types they stand for.
  PyObject* object = python_type_of_class(cls);
  if (!object) object = builtin_python_type(cls);
  if (!object) return {};
  auto* type = reinterpret_cast<PyTypeObject*>(object);
  if (type == Py_TYPE(Py_None)) return None::getClass();
  if (type == &PyBool_Type) return Boolean::getClass();
  // Flag tests also match subclasses, so a str subclass still maps to String, while float is
  // matched only exactly.
  if (PyType_FastSubclass(type, Py_TPFLAGS_TYPE_SUBCLASS)) return Class_Generic::getClass();
  if (PyType_FastSubclass(type, Py_TPFLAGS_BASE_EXC_SUBCLASS)) return error_class_from_python(object);
  if (PyType_FastSubclass(type, Py_TPFLAGS_BYTES_SUBCLASS)) return ByteArray::getClass();
  if (type == &PyFloat_Type) return Float::getClass();
  if (PyType_FastSubclass(type, Py_TPFLAGS_UNICODE_SUBCLASS)) return String::getClass();
  if (PyType_FastSubclass(type, Py_TPFLAGS_TUPLE_SUBCLASS)) return I_Tuple_Generic::getClass();
  if (PyType_FastSubclass(type, Py_TPFLAGS_DICT_SUBCLASS)) return I_Map_Generic::getClass();
  if (PyType_FastSubclass(type, Py_TPFLAGS_LIST_SUBCLASS)) return I_Sequence_Generic::getClass();
  // Any other type whose instances can be called maps to the invokable class, ahead of the name
  // tests below.
  if (type->tp_call) return I_Invokable_Generic::getClass();
  if (std::string_view(type->tp_name) == "_empty") return {};
  // The cheap name test comes first, so a type not so named never triggers the datetime import.
  if (type_named(type, "date") && object == date_type()) return Date::getClass();
  if (type_named(type, "time") && object == time_type()) return Time::getClass();
  if (type_named(type, "datetime") && object == datetime_type()) return DateTime::getClass();
  return {};
}

}  // namespace vesk::python
