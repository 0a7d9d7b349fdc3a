#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "bridge/boundary_checks.hpp"
#include "bridge/conversion.hpp"
#include "bridge/error_origin.hpp"
#include "bridge/exceptions.hpp"
#include "bridge/python_lookup.hpp"
#include "entry/gil.hpp"
#include "entry/python_activity.hpp"
#include "proxy/python_objects.hpp"
#include "wrapper/vesk_object.hpp"

namespace vesk::python {
namespace {

Any convert(PyObject* object);

// Text straight from the interpreter's own storage into the String's. Lone
// surrogates (file names decoded with surrogateescape) pass through as
// the code units they are.
String text_to_host(PyObject* text) {
  const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
  const void* data = PyUnicode_DATA(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: {
      const std::span chars(static_cast<const Py_UCS1*>(data), length);
      return String::filled(length, [chars](std::span<char16_t> out) {
        std::copy(chars.begin(), chars.end(), out.begin());
      });
    }
    case PyUnicode_2BYTE_KIND: {
      const std::span chars(static_cast<const Py_UCS2*>(data), length);
      static_assert(sizeof(Py_UCS2) == sizeof(char16_t));
      return String::filled(length, [chars](std::span<char16_t> out) {
        std::memcpy(out.data(), chars.data(), chars.size_bytes());
      });
    }
    default: {
      const std::span chars(static_cast<const Py_UCS4*>(data), length);
      // Code points beyond the BMP take a surrogate pair each.
      const auto beyond = [](Py_UCS4 c) { return c > 0xFFFF; };
      const auto pairs = static_cast<std::size_t>(std::count_if(chars.begin(), chars.end(), beyond));
      return String::filled(length + pairs, [chars](std::span<char16_t> out) {
        auto unit = out.begin();
        for (const Py_UCS4 c : chars) {
          if (c <= 0xFFFF) {
            *unit++ = static_cast<char16_t>(c);
          } else {
            *unit++ = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            *unit++ = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
          }
        }
      });
    }
  }
}

// The pending failure of a conversion as an Error. An exception outside
// Exception (an interrupt raised by __index__) converts to no Error of its
// own: the Error is named by its type and keeps it as its origin, so that
// raising the Error into Python raises the interrupt again.
Any conversion_error() {
  py_ref exception = py_ref::steal(PyErr_GetRaisedException());
  if (!exception) return Error(String(u"The conversion failed."));
  if (PyObject_IsInstance(exception.get(), PyExc_Exception) == 1) {
    if (auto error = Error::cast(from_python(exception.get()))) return *error;
  }
  clear_python_error();
  std::u16string text = String::fromUTF8(Py_TYPE(exception.get())->tp_name).str();
  py_ref detail = py_ref::steal(PyObject_Str(exception.get()));
  if (!detail) clear_python_error();
  const char* detail_text = detail ? PyUnicode_AsUTF8(detail.get()) : nullptr;
  if (!detail_text) clear_python_error();
  if (detail_text && *detail_text) text += u": " + String::fromUTF8(detail_text).str();
  Error error{String(text)};
  attach_python_origin(error, exception.get());
  return error;
}

// A Python int as a host Integer; an int beyond 64 bits is an Error with
// Python's message rather than a wrong number.
Any long_to_host(PyObject* number) {
  const long long value = PyLong_AsLongLong(number);
  if (value == -1 && PyErr_Occurred()) return conversion_error();
  return Integer(value);
}

// Numbers of other types: those that serve as an index are integers;
// other real numbers (a Fraction, a Decimal subclass) keep their value as
// a Float rather than lose their fraction. Anything else is no number here.
// A type may have __index__ and refuse it with a TypeError for some of its
// values (an array of floats, or of many items, does): such a value is no
// index, and if it refuses __float__ the same way, no number either.
std::optional<Any> number_to_host(PyObject* number) {
  PyNumberMethods* methods = Py_TYPE(number)->tp_as_number;
  if (!methods) return std::nullopt;
  bool refused_index = false;
  if (methods->nb_index) {
    py_ref integer = py_ref::steal(PyNumber_Index(number));
    if (integer) return long_to_host(integer.get());
    if (!methods->nb_float || !PyErr_ExceptionMatches(PyExc_TypeError)) return conversion_error();
    clear_python_error();
    refused_index = true;
  }
  if (methods->nb_float) {
    const double value = PyFloat_AsDouble(number);
    if (value == -1.0 && PyErr_Occurred()) {
      if (!refused_index || !PyErr_ExceptionMatches(PyExc_TypeError)) return conversion_error();
      clear_python_error();
      return std::nullopt;
    }
    return Float(value);
  }
  return std::nullopt;
}

// str() of an exact decimal.Decimal, kept as written.
std::optional<Any> decimal_to_host(PyObject* number) {
  py_ref text = py_ref::steal(PyObject_Str(number));
  if (!text) {
    clear_python_error();
    return std::nullopt;
  }
  Any converted = convert(text.get());
  if (auto string = String::cast(converted)) {
    if (auto decimal = Decimal::fromString(*string)) return *decimal;
  }
  return converted;
}

// An int attribute, or nothing (with no error left pending).
std::optional<long> int_attribute(PyObject* object, const char* name) {
  py_ref value = py_ref::steal(PyObject_GetAttrString(object, name));
  if (!value) {
    clear_python_error();
    return std::nullopt;
  }
  if (!PyLong_Check(value.get())) return std::nullopt;
  const long result = PyLong_AsLong(value.get());
  if (result == -1 && PyErr_Occurred()) {
    clear_python_error();
    return std::nullopt;
  }
  return result;
}

std::optional<Date> read_date(PyObject* object) {
  auto year = int_attribute(object, "year");
  auto month = int_attribute(object, "month");
  auto day = int_attribute(object, "day");
  if (!year || !month || !day) return std::nullopt;
  return Date(static_cast<std::int32_t>(*year), static_cast<std::uint8_t>(*month), static_cast<std::uint8_t>(*day));
}

std::optional<Time> read_time(PyObject* object) {
  auto hour = int_attribute(object, "hour");
  auto minute = int_attribute(object, "minute");
  auto second = int_attribute(object, "second");
  auto microsecond = int_attribute(object, "microsecond");
  if (!hour || !minute || !second || !microsecond) return std::nullopt;
  const auto h = static_cast<std::uint8_t>(*hour);
  const auto m = static_cast<std::uint8_t>(*minute);
  const auto s = static_cast<std::uint8_t>(*second);
  const auto ns = static_cast<std::uint32_t>(*microsecond * 1000);

  py_ref offset = py_ref::steal(PyObject_CallMethod(object, "utcoffset", nullptr));
  if (offset && offset.get() != Py_None) {
    py_ref seconds = py_ref::steal(PyObject_CallMethod(offset.get(), "total_seconds", nullptr));
    if (seconds) {
      const double total = PyFloat_AsDouble(seconds.get());
      if (!(total == -1.0 && PyErr_Occurred())) {
        const auto fold = int_attribute(object, "fold").value_or(0);
        String zone;
        py_ref name = py_ref::steal(PyObject_CallMethod(object, "tzname", nullptr));
        if (name) {
          if (auto text = String::cast(convert(name.get()))) zone = *text;
        }
        clear_python_error();
        return Time(h, m, s, ns, static_cast<std::int32_t>(total), zone, static_cast<std::uint8_t>(fold));
      }
    }
  }
  clear_python_error();
  return Time(h, m, s, ns);
}

// The rows after the commonest exact types, in the order that decides;
// kept apart so that those stay a short path.
[[gnu::noinline]] Any convert_other(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  if (object == Py_NotImplemented) return Undefined();
  if (is_vesk_object(object)) {
    if (const Any* payload = vesk_object_payload(object)) return *payload;
  }
  if (type == &PyBool_Type) return Boolean(object == Py_True);
  if (PyByteArray_Check(object)) {
    return ByteArray(PyByteArray_AsString(object), static_cast<std::size_t>(PyByteArray_Size(object)));
  }
  if (PyBytes_Check(object)) {
    return ByteArray(PyBytes_AsString(object), static_cast<std::size_t>(PyBytes_Size(object)));
  }
  if (type_named(type, "Decimal") && reinterpret_cast<PyObject*>(type) == decimal_type()) {
    if (auto decimal = decimal_to_host(object)) return *decimal;
  }
  // A float subclass holds its value as float does; __float__ is not asked.
  if (PyFloat_Check(object)) return Float(PyFloat_AS_DOUBLE(object));
  if (auto number = number_to_host(object)) return *number;
  if (const int is_exception = PyObject_IsInstance(object, PyExc_Exception); is_exception == 1) {
    return exception_to_host(object);
  } else if (is_exception < 0) {
    clear_python_error();
  }
  if (PyType_Check(object)) return python_type_to_host(object);
  if (PyCallable_Check(object)) return python_callable_to_host(object);
  if (PyUnicode_Check(object)) return text_to_host(object);
  if (PyDict_Check(object)) return python_object_to_proxy(object, proxy_kind::mapping);
  if ((type->tp_as_sequence && type->tp_as_sequence->sq_item) || PyList_Check(object)) {
    return python_object_to_proxy(object, proxy_kind::sequence);
  }
  if (PySet_Check(object)) return python_object_to_proxy(object, proxy_kind::set);
  if (type->tp_iter) return python_object_to_proxy(object, proxy_kind::iterable);
  const auto* type_object = reinterpret_cast<PyObject*>(type);
  if (type_named(type, "date") && type_object == date_type()) {
    if (auto date = read_date(object)) return *date;
  } else if (type_named(type, "time") && type_object == time_type()) {
    if (auto time = read_time(object)) return *time;
  } else if (type_named(type, "datetime") && type_object == datetime_type()) {
    auto date = read_date(object);
    auto time = date ? read_time(object) : std::nullopt;
    if (date && time) return DateTime(*date, *time);
  }
  return python_object_to_proxy(object, proxy_kind::plain);
}

Any convert(PyObject* object) {
  if (!object || object == Py_None) return {};
  PyTypeObject* type = Py_TYPE(object);
  // The commonest exact types first: no later row can take them.
  if (type == &PyLong_Type) return long_to_host(object);
  if (type == &PyUnicode_Type) return text_to_host(object);
  if (type == &PyFloat_Type) return Float(PyFloat_AS_DOUBLE(object));
  return convert_other(object);
}

}  // namespace

Any from_python(PyObject* object) {
  if (!object || object == Py_None) return {};
  gil_guard gil;
  // An exception the caller has pending stays as it is.
  const bool caller_pending = checked_pending();
  Any converted = convert(object);
  if (!caller_pending) check_no_error("from_python");
  return converted;
}

String text_from_python(PyObject* text) { return text_to_host(text); }

std::optional<Any> from_python_value(PyObject* object) {
  // Callers are slots: they hold the lock and check the exception state
  // where they return, so neither is done again per value.
  if (!object || object == Py_None) return Any();
  Any value = convert(object);
  if (value.type() == ObjectType::Object && value.get()->is_error() && !is_vesk_object(object) &&
      !PyExceptionInstance_Check(object)) [[unlikely]] {
    raise_host_error(*Error::cast(value));
    return std::nullopt;
  }
  return value;
}

}  // namespace vesk::python
