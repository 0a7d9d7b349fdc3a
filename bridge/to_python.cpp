#include "bridge/conversion.hpp"
#include "bridge/python_lookup.hpp"
#include "entry/gil.hpp"
#include "proxy/python_objects.hpp"
#include "proxy/python_proxy.hpp"
#include "wrapper/vesk_object.hpp"

namespace vesk::python {
namespace {

// The host's single true value; it lives as long as the process.
const object_value* true_object() {
  static const object_value* const object = Boolean::trueValue().get();
  return object;
}

// Builds the str directly in the interpreter's storage; a lone surrogate
// (which has no UTF-8 form) becomes U+FFFD, as in the UTF-8 round trip.
PyObject* text_to_python(const std::u16string& text) {
  char16_t widest = 0;
  bool surrogates = false;
  for (char16_t c : text) {
    widest = std::max(widest, c);
    surrogates = surrogates || (c >= 0xD800 && c <= 0xDFFF);
  }
  if (surrogates) {
    const std::string utf8 = utf16_to_utf8(text);
    return PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size()));
  }
  const auto length = static_cast<Py_ssize_t>(text.size());
  PyObject* result = PyUnicode_New(length, widest);
  if (!result) return nullptr;
  if (PyUnicode_KIND(result) == PyUnicode_1BYTE_KIND) {
    auto* out = PyUnicode_1BYTE_DATA(result);
    for (Py_ssize_t i = 0; i < length; ++i) out[i] = static_cast<Py_UCS1>(text[static_cast<std::size_t>(i)]);
  } else {
    auto* out = PyUnicode_2BYTE_DATA(result);
    std::copy(text.begin(), text.end(), out);
  }
  return result;
}

PyObject* tuple_to_python(const Tuple_Generic& tuple) {
  const std::vector<Any>& items = tuple.items();
  py_ref result = py_ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!result) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_python(items[i]);
    if (!item) return nullptr;
    PyTuple_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item);
  }
  return result.release();
}

PyObject* object_to_python(const Any& value) {
  if (is_python_proxy(value)) {
    if (PyObject* object = proxy_pyobject(value)) return Py_NewRef(object);
    PyErr_SetString(PyExc_RuntimeError, "The Python proxy holds no Python object.");
    return nullptr;
  }
  if (auto cls = Class_Generic::cast(value)) {
    if (PyObject* type = python_type_of_class(*cls)) return Py_NewRef(type);
    return wrap_host_value(value);
  }
  if (auto date = Date::cast(value)) {
    return PyObject_CallFunction(date_type(), "iii", static_cast<int>(date->year()), static_cast<int>(date->month()),
                                 static_cast<int>(date->day()));
  }
  if (auto decimal = Decimal::cast(value)) {
    return PyObject_CallFunction(decimal_type(), "s", decimal->toString().toUTF8().c_str());
  }
  if (auto error = Error::cast(value)) return raise_host_error(*error);
  if (auto text = String::cast(value)) return text_to_python(text->sliced(0).str());
  if (auto time = Time::cast(value)) {
    return PyObject_CallFunction(time_type(), "iiii", static_cast<int>(time->hour()), static_cast<int>(time->minute()),
                                 static_cast<int>(time->second()), static_cast<int>(time->nanoseconds() / 1000));
  }
  if (auto date_time = DateTime::cast(value)) {
    const Date date = date_time->date();
    const Time time = date_time->time();
    return PyObject_CallFunction(datetime_type(), "iiiiiii", static_cast<int>(date.year()),
                                 static_cast<int>(date.month()), static_cast<int>(date.day()),
                                 static_cast<int>(time.hour()), static_cast<int>(time.minute()),
                                 static_cast<int>(time.second()), static_cast<int>(time.nanoseconds() / 1000));
  }
  return wrap_host_value(value);
}

}  // namespace

PyObject* to_python(const Any& value) {
  if (value.is_none()) return Py_None;  // immortal
  gil_guard gil;
  switch (value.type()) {
    case ObjectType::Boolean:
      return value.get() == true_object() ? Py_True : Py_False;
    case ObjectType::ByteArray: {
      const std::string& bytes = static_cast<const object_value_bytearray*>(value.get())->bytes();
      return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    }
    case ObjectType::Float:
      return PyFloat_FromDouble(static_cast<const object_value_float*>(value.get())->value());
    case ObjectType::Integer:
      return PyLong_FromLongLong(static_cast<const object_value_integer*>(value.get())->value());
    case ObjectType::String:
      return text_to_python(static_cast<const object_value_string*>(value.get())->text());
    case ObjectType::Tuple:
      return tuple_to_python(*Tuple_Generic::cast(value));
    case ObjectType::External:
      return to_python(External::cast(value)->load());
    case ObjectType::Undefined:
      return Py_NotImplemented;  // immortal
    case ObjectType::Object:
      return object_to_python(value);
    default:
      return wrap_host_value(value);
  }
}

}  // namespace vesk::python
