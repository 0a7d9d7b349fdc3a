#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "bridge/boundary_checks.hpp"
#include "bridge/conversion.hpp"
#include "bridge/python_lookup.hpp"
#include "entry/gil.hpp"
#include "proxy/python_objects.hpp"
#include "proxy/python_proxy.hpp"
#include "wrapper/foreign_objects.hpp"
#include "wrapper/vesk_object.hpp"

namespace vesk::python {
namespace {

// The host's single true value; it lives as long as the process.
const object_value* true_object() {
  static const object_value* const object = Boolean::trueValue().get();
  return object;
}

// Whether any unit is a surrogate; no early exit, so the loop vectorises.
bool has_surrogate(std::u16string_view text) noexcept {
  bool found = false;
  for (const char16_t c : text) found |= (c & 0xF800) == 0xD800;
  return found;
}

// Builds the str directly in the interpreter's storage. Surrogates are
// decoded as UTF-16: a pair joins into one character, a lone one passes
// through as itself. Out of line: its frame would burden the short paths
// of to_python.
[[gnu::noinline]] PyObject* text_to_python(std::u16string_view text) {
  // The OR of all units has the highest bit of their maximum, which is all
  // PyUnicode_New needs to pick the storage width.
  char16_t bits = 0;
  for (const char16_t c : text) bits |= c;
  if (bits >= 0xD800 && has_surrogate(text)) {
    // An explicit byte order: a leading U+FEFF is text, not a mark.
    int order = std::endian::native == std::endian::little ? -1 : 1;
    return PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text.data()),
                                 static_cast<Py_ssize_t>(text.size() * sizeof(char16_t)), "surrogatepass", &order);
  }
  PyObject* result = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), bits);
  if (!result) return nullptr;
  if (PyUnicode_KIND(result) == PyUnicode_1BYTE_KIND) {
    std::transform(text.begin(), text.end(), PyUnicode_1BYTE_DATA(result),
                   [](char16_t c) { return static_cast<Py_UCS1>(c); });
  } else {
    static_assert(sizeof(Py_UCS2) == sizeof(char16_t));
    std::memcpy(PyUnicode_2BYTE_DATA(result), text.data(), text.size() * sizeof(char16_t));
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
    if (proxy_is_foreign(value)) [[unlikely]]
      return foreign_proxy_to_python(value);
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

// The kinds that hold other values or need lookups; kept apart so that the
// scalars stay a short path.
[[gnu::noinline]] PyObject* compound_to_python(const Any& value) {
  switch (value.type()) {
    case ObjectType::Tuple:
      return tuple_to_python(*Tuple_Generic::cast(value));
    case ObjectType::External:
      return to_python(External::cast(value)->load());
    case ObjectType::Object:
      return object_to_python(value);
    default:
      return wrap_host_value(value);
  }
}

PyObject* converted_to_python(const Any& value) {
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
    case ObjectType::Undefined:
      return Py_NotImplemented;  // immortal
    default:
      return compound_to_python(value);
  }
}

}  // namespace

PyObject* to_python_held(const Any& value) {
  if (value.is_none()) return Py_None;  // immortal
  return converted_to_python(value);
}

PyObject* to_python(const Any& value) {
  if (value.is_none()) return Py_None;  // immortal
  gil_guard gil;
  PyObject* converted = converted_to_python(value);
  check_error_state(converted == nullptr, "to_python");
  return converted;
}

}  // namespace vesk::python
