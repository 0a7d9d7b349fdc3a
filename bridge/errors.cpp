#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/boundary_checks.hpp"
#include "bridge/conversion.hpp"
#include "bridge/error_origin.hpp"
#include "bridge/exceptions.hpp"
#include "bridge/python_lookup.hpp"
#include "entry/gil.hpp"
#include "entry/interpreter_state.hpp"
#include "entry/python_activity.hpp"
#include "proxy/python_objects.hpp"
#include "proxy/python_type_class.hpp"
#include "wrapper/vesk_object.hpp"

namespace vesk::python {
namespace {

// Python exception types made for host error classes, by class. The main
// interpreter's live as long as the process.
struct exception_type_cache {
  exception_type_cache() = default;
  exception_type_cache(const exception_type_cache&) = delete;
  exception_type_cache& operator=(const exception_type_cache&) = delete;
  ~exception_type_cache() {
    for (auto& entry : entries) Py_DECREF(entry.second);
  }
  spinlock lock;
  std::vector<std::pair<Class_Generic, PyObject*>> entries;
  PyObject* member_not_found = nullptr;  // owned; made on first use
};

interpreter_local<exception_type_cache> g_exception_types;

exception_type_cache& exception_types() { return g_exception_types.get(); }

PyObject* cached_exception_type(const Class_Generic& cls) {
  exception_type_cache& cache = exception_types();
  std::lock_guard guard(cache.lock);
  for (const auto& [key, type] : cache.entries) {
    if (key.same(cls)) return type;
  }
  return nullptr;
}

// The host error class a type was made for, by identity.
std::optional<Class_Generic> cached_error_class(PyObject* type) {
  exception_type_cache& cache = exception_types();
  std::lock_guard guard(cache.lock);
  for (const auto& [cls, made] : cache.entries) {
    if (made == type) return cls;
  }
  return std::nullopt;
}

// The exception type for a host error class: made on first use, a subclass
// of RuntimeError with the class attribute "vesk" = None. Made outside the
// cache's lock, since making a type runs Python code.
PyObject* exception_type_for(const Class_Generic& cls) {
  if (PyObject* known = cached_exception_type(cls)) return known;
  std::string name = cls.qualname().toUTF8();
  if (name.find('.') == std::string::npos) name = "vesk." + name;
  py_ref attributes = py_ref::steal(Py_BuildValue("{s:O}", "vesk", Py_None));
  py_ref made = py_ref::steal(attributes ? PyErr_NewException(name.c_str(), PyExc_RuntimeError, attributes.get()) : nullptr);
  if (!made) {
    clear_python_error();
    return PyExc_RuntimeError;
  }
  exception_type_cache& cache = exception_types();
  std::lock_guard guard(cache.lock);
  for (const auto& [key, type] : cache.entries) {
    if (key.same(cls)) return type;  // another thread was first; `made` goes
  }
  PyObject* type = made.release();
  cache.entries.emplace_back(cls, type);
  return type;
}

std::u16string message_of(PyObject* exception) {
  if (PyObject_IsInstance(exception, PyExc_SyntaxError) == 1) {
    if (PyObject* format = format_exception()) {
      py_ref lines = py_ref::steal(PyObject_CallFunctionObjArgs(format, exception, nullptr));
      py_ref empty = py_ref::steal(PyUnicode_FromString(""));
      py_ref joined = py_ref::steal(lines && empty ? PyUnicode_Join(empty.get(), lines.get()) : nullptr);
      if (joined) {
        if (auto text = String::cast(from_python(joined.get()))) {
          if (!text->isEmpty()) return text->str();
        }
      }
    }
  }
  clear_python_error();
  py_ref text = py_ref::steal(PyObject_Str(exception));
  if (!text) {
    clear_python_error();
    return {};
  }
  if (auto string = String::cast(from_python(text.get()))) return string->str();
  return {};
}

// An exception outside Exception (KeyboardInterrupt, SystemExit) as an
// Error named by its type and text.
Error error_named_by_type(PyObject* exception) {
  std::u16string text = String::fromUTF8(Py_TYPE(exception)->tp_name).str();
  std::u16string detail = message_of(exception);
  if (!detail.empty()) text += u": " + detail;
  return Error(String(text));
}

bool is_exception_instance(PyObject* object) { return PyObject_IsInstance(object, PyExc_Exception) == 1; }

// Exceptions may name other exceptions in "vesk", or themselves; the chain
// is followed this far at most.
constexpr std::size_t k_max_attached_chain = 64;

}  // namespace

Any exception_to_host(PyObject* exception) {
  // Each link stays referenced, so that an exception met again is known by
  // its address.
  std::vector<py_ref> chain;
  py_ref current = py_ref::borrow(exception);
  while (chain.size() < k_max_attached_chain) {
    PyObject* found = nullptr;
    const int status = PyObject_GetOptionalAttrString(current.get(), "vesk", &found);
    py_ref attached = py_ref::steal(found);
    if (status < 0) {
      // Anything but AttributeError (an interrupt, say) supersedes the
      // exception being converted.
      py_ref raised = py_ref::steal(PyErr_GetRaisedException());
      if (!raised) break;
      if (!is_exception_instance(raised.get())) {
        clear_python_error();
        return error_named_by_type(raised.get());
      }
      chain.push_back(std::exchange(current, std::move(raised)));
      continue;
    }
    // The made types' class attribute "vesk" is None: an instance Python
    // code made itself carries no Error.
    if (status == 0 || attached.get() == Py_None) break;
    if (!is_exception_instance(attached.get())) {
      clear_python_error();
      return from_python(attached.get());
    }
    const auto same = [&](const py_ref& link) { return link.get() == attached.get(); };
    if (same(current) || std::any_of(chain.begin(), chain.end(), same)) break;
    chain.push_back(std::exchange(current, std::move(attached)));
  }
  const Class_Generic cls = error_class_from_python(reinterpret_cast<PyObject*>(Py_TYPE(current.get())));
  String message(message_of(current.get()));
  // Recursion that runs through the host stays a RecursionError on its way
  // back into Python, as host code's own does.
  if (PyErr_GivenExceptionMatches(current.get(), PyExc_RecursionError)) {
    return Error(message, std::make_exception_ptr(recursion_error(message.toUTF8())));
  }
  Any made = is_python_type_class(cls) ? Any(python_exception_error(cls, message, current.get())) : cls.create({message});
  // StopIteration ends iterations; it needs no report and is not kept.
  if (const auto error = Error::cast(made); error && !StopIteration::cast(made)) {
    attach_python_origin(*error, current.get());
  }
  return made;
}

Class_Generic error_class_from_python(PyObject* type) {
  if (!type) return Error::getClass();
  if (type == PyExc_StopIteration) return StopIteration::getClass();
  if (auto cls = cached_error_class(type)) return *cls;
  gil_guard gil;
  if (PyType_Check(type)) {
    if (auto cls = Class_Generic::cast(from_python(type))) {
      if (Error::getClass().isAncestor(*cls)) return *cls;
    }
  }
  return Error::getClass();
}

Any fetch_python_error() {
  gil_guard gil;  // nested and free for the usual callers, which hold it
  if (!PyErr_Occurred()) return {};
  // Comes normalised: an exception instance.
  py_ref exception = py_ref::steal(PyErr_GetRaisedException());
  if (!exception) return {};
  note_boundary_exception(exception.get());
  Any converted = from_python(exception.get());
  clear_python_error();
  if (auto error = Error::cast(converted)) return *error;
  // An interrupt (KeyboardInterrupt, SystemExit) converts to no Error of its
  // own; the call still failed by it, and raising the Error into Python
  // raises it again.
  if (!is_exception_instance(exception.get())) {
    Error error = error_named_by_type(exception.get());
    attach_python_origin(error, exception.get());
    return error;
  }
  return {};
}

Error fetch_python_error_or(const String& fallback) {
  if (auto error = Error::cast(fetch_python_error())) return *error;
  return Error(fallback);
}

namespace {

// The message as a Python text, whole: NUL characters included.
py_ref message_text(const Error& error) {
  const std::string message = error.message().toUTF8();
  py_ref text =
      py_ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "surrogatepass"));
  if (!text) clear_python_error();
  return text;
}

// Raises `type` with the message alone, when no instance can carry more.
PyObject* raise_message(PyObject* type, const py_ref& text) {
  if (text) {
    PyErr_SetObject(type, text.get());
  } else {
    PyErr_SetString(type, "");
  }
  return nullptr;
}

}  // namespace

namespace {

// The interrupt as its own type, with its own text: the Error's message is
// "Type: text", or the type's name alone.
PyObject* raise_interrupt(PyObject* type, const Error& error) {
  std::string message = error.message().toUTF8();
  const std::string name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  if (message.starts_with(name + ": ")) {
    message.erase(0, name.size() + 2);
  } else if (message == name) {
    message.clear();
  }
  if (message.empty()) {
    PyErr_SetNone(type);
    return nullptr;
  }
  py_ref text =
      py_ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "surrogatepass"));
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

}  // namespace

PyObject* raise_host_error(const Error& error) {
  gil_guard gil;
  // An error made from a Python exception raises that very exception again.
  if (PyObject* origin = python_origin_of(error)) {
    PyErr_SetRaisedException(Py_NewRef(origin));
    return nullptr;
  }
  // Another interpreter's interrupt interrupts here too.
  if (PyObject* interrupt = foreign_interrupt_type_of(error)) return raise_interrupt(interrupt, error);
  const Class_Generic cls = raw_class_of(error);
  const py_ref text = message_text(error);
  // Too deep a nesting in host code is Python's RecursionError, which
  // shows its text as Python's own does.
  const bool recursion = is_recursion_error(error.exception());
  PyObject* type = nullptr;
  if (recursion) {
    type = PyExc_RecursionError;
  } else if (cls.same(StopIteration::getClass())) {
    type = PyExc_StopIteration;
  } else if (PyObject* python_type = python_type_of_class(cls)) {
    type = python_type;
  } else if (cls.same(Error::getClass())) {
    type = PyExc_RuntimeError;
  } else {
    type = exception_type_for(cls);
  }
  if (!type) return raise_message(PyExc_RuntimeError, text);
  // The message is the exception's argument, as Python's own exceptions
  // carry theirs.
  const bool has_text = text && PyUnicode_GET_LENGTH(text.get()) > 0;
  py_ref instance = py_ref::steal(has_text ? PyObject_CallOneArg(type, text.get()) : PyObject_CallNoArgs(type));
  if (!instance) {
    clear_python_error();
    return raise_message(type, text);
  }
  py_ref wrapped = py_ref::steal(wrap_host_value(error));
  if (!wrapped || PyObject_SetAttrString(instance.get(), "vesk", wrapped.get()) < 0) clear_python_error();
  PyErr_SetObject(type, instance.get());
  return nullptr;
}

PyObject* member_not_found_type() {
  // Both bases: `except RuntimeError` keeps catching it, and getattr with a
  // default and hasattr see an AttributeError.
  PyObject*& type = exception_types().member_not_found;
  if (!type) {
    py_ref bases = py_ref::steal(PyTuple_Pack(2, PyExc_RuntimeError, PyExc_AttributeError));
    py_ref attributes = py_ref::steal(Py_BuildValue("{s:O}", "vesk", Py_None));
    PyObject* made =
        bases && attributes ? PyErr_NewException("vesk.MemberNotFoundError", bases.get(), attributes.get()) : nullptr;
    if (!made) clear_python_error();
    // Making it may have run code that made it too.
    if (type) {
      Py_XDECREF(made);
    } else {
      type = made;
    }
  }
  return type;
}

PyObject* raise_member_not_found(const Error& error) {
  gil_guard gil;
  PyObject* type = member_not_found_type();
  if (!type) return raise_host_error(error);
  const py_ref text = message_text(error);
  py_ref instance = py_ref::steal(text ? PyObject_CallOneArg(type, text.get()) : nullptr);
  if (!instance) {
    clear_python_error();
    return raise_host_error(error);
  }
  py_ref wrapped = py_ref::steal(wrap_host_value(error));
  if (!wrapped || PyObject_SetAttrString(instance.get(), "vesk", wrapped.get()) < 0) clear_python_error();
  PyErr_SetObject(type, instance.get());
  return nullptr;
}

}  // namespace vesk::python
