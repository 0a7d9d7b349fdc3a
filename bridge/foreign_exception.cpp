#include "bridge/foreign_exception.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/interpreter_state.hpp"
#include "entry/python_activity.hpp"

namespace vesk::python {
namespace {

// A chain of causes is described this far at most; the traceback text of
// the Error still shows all of it.
constexpr std::size_t k_max_links = 32;

// Builtin exception types are static and shared by every interpreter.
bool is_builtin_exception_type(PyObject* object) {
  if (!PyType_Check(object)) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(object);
  return (type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0 && std::strchr(type->tp_name, '.') == nullptr &&
         PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(PyExc_BaseException)) != 0;
}

// The interpreter's own builtin of that name, whatever builtins the running
// frame was given (exec with a "__builtins__" of its own): what names a
// raised exception's type is never the caller's choice.
py_ref interpreter_builtin(const char* name) {
  py_ref key = py_ref::steal(PyUnicode_FromString("builtins"));
  py_ref module = py_ref::steal(key ? PyImport_GetModule(key.get()) : nullptr);
  PyObject* dict = module && PyModule_Check(module.get()) ? PyModule_GetDict(module.get()) : nullptr;
  PyObject* found = dict ? PyDict_GetItemString(dict, name) : nullptr;
  clear_python_error();
  return py_ref::borrow(found);
}

// A type of the module builtins: static, or made by each interpreter for
// itself and found there by its name.
bool is_builtins_type(PyObject* object) {
  if (is_builtin_exception_type(object)) return true;
  if (!PyType_Check(object)) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(object);
  if (std::strchr(type->tp_name, '.') != nullptr) return false;
  return interpreter_builtin(type->tp_name).get() == object;
}

PyObject* nearest_builtins_type(PyTypeObject* type) {
  PyObject* mro = type->tp_mro;
  if (mro && PyTuple_Check(mro)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
      if (is_builtins_type(PyTuple_GET_ITEM(mro, i))) return PyTuple_GET_ITEM(mro, i);
    }
  }
  return PyExc_Exception;
}

// The type of that name in this interpreter's builtins, else the static one.
PyObject* builtin_here(const foreign_exception& description) {
  // A static type is the same in every interpreter.
  if (description.builtin_name == reinterpret_cast<PyTypeObject*>(description.builtin)->tp_name) {
    return description.builtin;
  }
  const py_ref found = interpreter_builtin(description.builtin_name.c_str());
  // Kept by the builtins module.
  if (found && PyType_Check(found.get()) && PyObject_IsSubclass(found.get(), PyExc_BaseException) == 1) {
    return found.get();
  }
  clear_python_error();
  return description.builtin;
}

PyObject* nearest_builtin(PyTypeObject* type) {
  PyObject* mro = type->tp_mro;
  if (mro && PyTuple_Check(mro)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
      if (is_builtin_exception_type(PyTuple_GET_ITEM(mro, i))) return PyTuple_GET_ITEM(mro, i);
    }
  }
  return PyExc_Exception;
}

bool crosses_by_value(const Any& value) {
  switch (value.type()) {
    case ObjectType::Boolean:
    case ObjectType::ByteArray:
    case ObjectType::Float:
    case ObjectType::Integer:
    case ObjectType::String:
    case ObjectType::None:
      return true;
    case ObjectType::Tuple:
      for (const Any& item : Tuple_Generic::cast(value)->items()) {
        if (!crosses_by_value(item)) return false;
      }
      return true;
    default:
      return false;
  }
}

// The attributes of each builtin family that its constructor may not set
// from the arguments alone (open() gives OSError its filename apart).
std::vector<const char*> attribute_names(PyObject* builtin) {
  const auto is = [builtin](PyObject* base) { return PyObject_IsSubclass(builtin, base) == 1; };
  if (is(PyExc_OSError)) return {"errno", "strerror", "filename", "filename2"};
  if (is(PyExc_SyntaxError)) return {"msg", "filename", "lineno", "offset", "text", "end_lineno", "end_offset"};
  if (is(PyExc_UnicodeError)) return {"encoding", "object", "start", "end", "reason"};
  if (is(PyExc_ImportError)) return {"name", "path"};
  if (is(PyExc_AttributeError) || is(PyExc_NameError)) return {"name"};
  return {};
}

String text_of(PyObject* exception) {
  py_ref text = py_ref::steal(PyObject_Str(exception));
  const auto converted = text ? String::cast(from_python(text.get())) : std::nullopt;
  clear_python_error();
  return converted ? *converted : String();
}

class describer {
 public:
  std::shared_ptr<const foreign_exception> describe(PyObject* exception) {
    if (!exception || !PyExceptionInstance_Check(exception)) return nullptr;
    if (const auto known = done_.find(exception); known != done_.end()) return known->second;
    // A link met again on its own chain (a cycle) ends it there.
    if (links_ >= k_max_links || std::find(open_.begin(), open_.end(), exception) != open_.end()) return nullptr;
    ++links_;
    open_.push_back(exception);
    auto made = std::make_shared<foreign_exception>();
    describe_own(exception, *made);
    py_ref cause = py_ref::steal(PyException_GetCause(exception));
    py_ref context = py_ref::steal(PyException_GetContext(exception));
    made->cause = describe(cause.get());
    made->context = describe(context.get());
    made->suppress_context = reinterpret_cast<PyBaseExceptionObject*>(exception)->suppress_context != 0;
    open_.pop_back();
    keep_.push_back(py_ref::borrow(exception));
    done_.emplace(exception, made);
    clear_python_error();
    return made;
  }

 private:
  static void describe_own(PyObject* exception, foreign_exception& made) {
    PyTypeObject* type = Py_TYPE(exception);
    made.builtin = nearest_builtin(type);
    PyObject* named = nearest_builtins_type(type);
    made.builtin_name = reinterpret_cast<PyTypeObject*>(named)->tp_name;
    made.exact = named == reinterpret_cast<PyObject*>(type);
    py_ref name = py_ref::steal(PyType_GetFullyQualifiedName(type));
    const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    made.type_name = utf8 ? utf8 : type->tp_name;
    clear_python_error();
    made.text = text_of(exception);
    py_ref args = py_ref::steal(PyException_GetArgs(exception));
    made.has_args = args && PyTuple_Check(args.get());
    for (Py_ssize_t i = 0; made.has_args && i < PyTuple_GET_SIZE(args.get()); ++i) {
      Any value = from_python(PyTuple_GET_ITEM(args.get(), i));
      // An Error would raise where it is converted back.
      if (Error::cast(value)) made.has_args = false;
      made.args.push_back(std::move(value));
    }
    if (!made.has_args) made.args.clear();
    clear_python_error();
    for (const char* attribute : attribute_names(made.builtin)) {
      PyObject* read = nullptr;
      const int got = PyObject_GetOptionalAttrString(exception, attribute, &read);
      const py_ref found = py_ref::steal(read);
      if (got > 0) {
        Any value = from_python(found.get());
        // None is what an unset attribute reads as.
        if (value.type() != ObjectType::None && crosses_by_value(value)) {
          made.attributes.emplace_back(attribute, std::move(value));
        }
      }
      clear_python_error();
    }
  }

  std::map<PyObject*, std::shared_ptr<const foreign_exception>> done_;
  std::vector<py_ref> keep_;  // keeps described links' addresses unique
  std::vector<PyObject*> open_;
  std::size_t links_ = 0;
};

// Types made in this interpreter for exceptions of non-builtin types of
// others, by name and builtin base.
struct made_type_cache {
  made_type_cache() = default;
  made_type_cache(const made_type_cache&) = delete;
  made_type_cache& operator=(const made_type_cache&) = delete;
  ~made_type_cache() {
    for (auto& entry : entries) Py_DECREF(std::get<2>(entry));
  }
  std::vector<std::tuple<std::string, PyObject*, PyObject*>> entries;
};

interpreter_local<made_type_cache> g_made_types;

// Outside Exception (KeyboardInterrupt, say) the base stays alone; under
// it RuntimeError joins it, as host errors are RuntimeErrors.
py_ref bases_for(PyObject* builtin) {
  if (PyObject_IsSubclass(builtin, PyExc_RuntimeError) == 1 || PyObject_IsSubclass(builtin, PyExc_Exception) != 1) {
    return py_ref::steal(PyTuple_Pack(1, builtin));
  }
  if (builtin == PyExc_Exception) return py_ref::steal(PyTuple_Pack(1, PyExc_RuntimeError));
  return py_ref::steal(PyTuple_Pack(2, builtin, PyExc_RuntimeError));
}

// A type named as the foreign one over its builtin base, with the class
// attribute "vesk" = None as the host error types have; the builtin base
// itself when no type can be made.
PyObject* made_type(const foreign_exception& description, PyObject* builtin) {
  made_type_cache& cache = g_made_types.get();
  for (const auto& [name, base, type] : cache.entries) {
    if (base == builtin && name == description.type_name) return type;
  }
  std::string name = description.type_name;
  if (name.find('.') == std::string::npos) name = "vesk." + name;
  py_ref attributes = py_ref::steal(Py_BuildValue("{s:O}", "vesk", Py_None));
  py_ref bases = bases_for(builtin);
  py_ref made = py_ref::steal(
      attributes && bases ? PyErr_NewException(name.c_str(), bases.get(), attributes.get()) : nullptr);
  if (!made) {
    clear_python_error();
    return builtin;
  }
  // Making a type runs no code of another thread's here, but it may have
  // let the lock go: another thread may have made the same one meanwhile.
  for (const auto& [known, base, type] : cache.entries) {
    if (base == builtin && known == description.type_name) return type;
  }
  // The cache owns it from here.
  PyObject* kept = made.release();
  cache.entries.emplace_back(description.type_name, builtin, kept);
  return kept;
}

// type(*arguments) when it gives an exception; else null, no error left.
py_ref construct(PyObject* type, PyObject* arguments) {
  if (!arguments) return {};
  py_ref made = py_ref::steal(PyObject_Call(type, arguments, nullptr));
  if (made && PyExceptionInstance_Check(made.get())) return made;
  clear_python_error();
  return {};
}

void set_attributes(PyObject* instance, const foreign_exception& description) {
  for (const auto& [name, value] : description.attributes) {
    py_ref converted = py_ref::steal(to_python(value));
    if (!converted || PyObject_SetAttrString(instance, name, converted.get()) < 0) clear_python_error();
  }
}

// As construct, with the described attributes set.
py_ref construct_like(PyObject* type, PyObject* arguments, const foreign_exception& description) {
  py_ref made = construct(type, arguments);
  if (made) set_attributes(made.get(), description);
  return made;
}

py_ref arguments_of(const foreign_exception& description) {
  if (!description.has_args) return {};
  py_ref tuple = py_ref::steal(PyTuple_New(static_cast<Py_ssize_t>(description.args.size())));
  for (std::size_t i = 0; tuple && i < description.args.size(); ++i) {
    PyObject* converted = to_python(description.args[i]);
    if (!converted) {
      clear_python_error();
      return {};
    }
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), converted);
  }
  clear_python_error();
  return tuple;
}

py_ref text_tuple(PyObject* text) { return py_ref::steal(text ? PyTuple_Pack(1, text) : PyTuple_New(0)); }

bool shows(PyObject* instance, PyObject* text) {
  py_ref shown = py_ref::steal(PyObject_Str(instance));
  const int same = shown && text ? PyObject_RichCompareBool(shown.get(), text, Py_EQ) : 0;
  clear_python_error();
  return same == 1;
}

class rebuilder {
 public:
  PyObject* rebuild(const foreign_exception& description, const String& fallback_text) {
    if (const auto known = done_.find(&description); known != done_.end()) return Py_NewRef(known->second.get());
    py_ref instance = rebuild_own(description, fallback_text);
    if (!instance) return nullptr;
    if (description.cause) {
      if (PyObject* cause = rebuild(*description.cause, String())) PyException_SetCause(instance.get(), cause);
    }
    if (description.context) {
      if (PyObject* context = rebuild(*description.context, String())) {
        PyException_SetContext(instance.get(), context);
      }
    }
    reinterpret_cast<PyBaseExceptionObject*>(instance.get())->suppress_context = description.suppress_context ? 1 : 0;
    done_.emplace(&description, py_ref::borrow(instance.get()));
    return instance.release();
  }

 private:
  static py_ref rebuild_own(const foreign_exception& description, const String& fallback_text) {
    const String& message = description.text.isEmpty() ? fallback_text : description.text;
    py_ref text = py_ref::steal(message.isEmpty() ? nullptr : to_python(message));
    clear_python_error();
    PyObject* builtin = builtin_here(description);
    PyObject* type = description.exact ? builtin : made_type(description, builtin);
    py_ref by_text = text_tuple(text.get());
    py_ref by_args = arguments_of(description);
    // A builtin type takes back its own arguments. A made one takes them
    // when it shows the foreign text with them; else (the foreign type had
    // a __str__ of its own) it takes the text.
    py_ref instance = construct_like(type, by_args.get(), description);
    if (instance && !description.exact && !message.isEmpty() && !shows(instance.get(), text.get())) {
      py_ref by_text_instance = construct_like(type, by_text.get(), description);
      if (by_text_instance) instance = std::move(by_text_instance);
    }
    if (!instance) instance = construct_like(type, by_text.get(), description);
    if (!instance) instance = exception_with_text(builtin, text.get());
    if (instance) set_attributes(instance.get(), description);
    return instance;
  }

  std::map<const foreign_exception*, py_ref> done_;
};

}  // namespace

std::shared_ptr<const foreign_exception> describe_exception(PyObject* exception) {
  describer describing;
  return describing.describe(exception);
}

PyObject* rebuild_exception(const foreign_exception& description, const String& fallback_text) {
  rebuilder rebuilding;
  return rebuilding.rebuild(description, fallback_text);
}

py_ref exception_with_text(PyObject* type, PyObject* text) {
  py_ref arguments = text_tuple(text);
  if (py_ref made = construct(type, arguments.get())) return made;
  // Some builtin types take more than a text (UnicodeDecodeError): the
  // nearest builtin base that takes the text alone stands in.
  PyObject* mro = PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type)->tp_mro : nullptr;
  for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* base = PyTuple_GET_ITEM(mro, i);
    if (base == type || !is_builtin_exception_type(base)) continue;
    if (py_ref made = construct(base, arguments.get())) return made;
  }
  if (py_ref made = construct(PyExc_RuntimeError, arguments.get())) return made;
  return py_ref::steal(PyObject_CallNoArgs(PyExc_RuntimeError));
}

}  // namespace vesk::python
