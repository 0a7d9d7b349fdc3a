#include "callable/function_python.hpp"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bridge/conversion.hpp"
#include "bridge/python_lookup.hpp"
#include "entry/class_definer.hpp"
#include "entry/gil.hpp"
#include "entry/owner_entry.hpp"
#include "entry/identifiers.hpp"
#include "entry/python_activity.hpp"
#include "proxy/python_proxy.hpp"

namespace vesk::python {
namespace {

const field_ident_untyped field_independent("$_independent");

// inspect.Parameter kinds that take no single value by name.
constexpr long k_var_positional = 2;
constexpr long k_var_keyword = 4;

// inspect.signature, looked up in one step: a lookup that an interrupt
// ended is tried again, which one built on another could not tell.
python_lookup inspect_signature([]() -> PyObject* {
  py_ref module = py_ref::steal(PyImport_ImportModule("inspect"));
  return module ? PyObject_GetAttrString(module.get(), "signature") : nullptr;
});

// A Python attribute; null (with no exception left) when there is none.
py_ref python_attribute(PyObject* object, const char* name) {
  py_ref attribute = py_ref::steal(PyObject_GetAttrString(object, name));
  if (!attribute) clear_python_error();
  return attribute;
}

String text_attribute(const Any& self, const char* name) {
  const owner_entry gil(proxy_owner(self));
  PyObject* callable = gil.entered() ? proxy_pyobject(self) : nullptr;
  if (!callable) return {};
  py_ref value = python_attribute(callable, name);
  if (!value) return {};
  if (auto text = String::cast(from_python(value.get()))) return *text;
  return {};
}

// The host class an annotation stands for, unless it is one of the
// markers of "no annotation".
std::optional<Class_Generic> annotation_class(PyObject* annotation, bool any_is_untyped) {
  auto cls = Class_Generic::cast(from_python(annotation));
  if (!cls) return std::nullopt;
  const String name = cls->name();
  if (name == u"_empty" || (any_is_untyped && name == u"Any")) return std::nullopt;
  return cls;
}

// The items of a host sequence of arguments, lazy ones forced: None, or the
// Error of reading them.
Any collect_arguments(const Any& arguments, std::vector<Any>& items) {
  if (auto list = List_Generic::cast(arguments)) return list->impl().copy_and_load_items(items);
  auto sequence = I_Sequence_Generic::cast(arguments);
  if (!sequence) return error_cast(arguments, I_Sequence_Generic::getClass());
  Any length = force(sequence->length());
  auto count = Integer::cast(length);
  if (!count) return Error::cast(length) ? length : Any(error_cast(length, Integer::getClass()));
  for (std::int64_t i = 0; i < count->value(); ++i) {
    Any item = force(sequence->at(i));
    if (Error::cast(item)) return item;
    items.push_back(std::move(item));
  }
  return {};
}

// The keyword-only parameter names of a plain function or bound method,
// which follow the positional ones in its host signature, and the number
// of positional parameters; null for other callables and for functions
// without keyword-only parameters.
py_ref keyword_only_names(PyObject* callable, std::size_t& positional) {
  PyObject* function = callable;
  Py_ssize_t bound = 0;
  if (PyMethod_Check(callable)) {
    function = PyMethod_GET_FUNCTION(callable);
    bound = 1;
  }
  if (!PyFunction_Check(function)) return {};
  auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function));
  if (code->co_kwonlyargcount == 0 || code->co_argcount < bound) return {};
  py_ref names = py_ref::steal(PyCode_GetVarnames(code));
  py_ref keyword_only = py_ref::steal(
      names ? PyTuple_GetSlice(names.get(), code->co_argcount, code->co_argcount + code->co_kwonlyargcount) : nullptr);
  if (!keyword_only) {
    clear_python_error();
    return {};
  }
  positional = static_cast<std::size_t>(code->co_argcount - bound);
  return keyword_only;
}

// Calls the callable with these arguments in the order of its host
// signature: positionally, but for keyword-only parameters, which are
// passed by name. Also the class's native call body, so host calls need no
// argument list.
Any call_function(const Any& self, std::span<const Any> arguments) {
  const owner_entry gil(proxy_owner(self));
  if (!gil.entered()) return closed_owner_error();
  PyObject* callable = proxy_pyobject(self);
  if (!callable) return {};
  std::size_t positional = arguments.size();
  py_ref names = keyword_only_names(callable, positional);
  if (!names || positional >= arguments.size() ||
      arguments.size() - positional > static_cast<std::size_t>(PyTuple_GET_SIZE(names.get()))) {
    positional = arguments.size();
  }
  py_ref tuple = py_ref::steal(PyTuple_New(static_cast<Py_ssize_t>(positional)));
  py_ref keywords = py_ref::steal(positional < arguments.size() ? PyDict_New() : nullptr);
  if (!tuple || (positional < arguments.size() && !keywords)) return fetch_python_error_or(String(u"The call failed."));
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    py_ref converted = py_ref::steal(to_python(arguments[i]));
    if (!converted) return fetch_python_error_or(String(u"Unable to convert an argument: {}.").arg(arguments[i]));
    if (i < positional) {
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), converted.release());
    } else if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(names.get(), static_cast<Py_ssize_t>(i - positional)),
                              converted.get()) < 0) {
      return fetch_python_error_or(String(u"The call failed."));
    }
  }
  py_ref result = py_ref::steal(PyObject_Call(callable, tuple.get(), keywords.get()));
  if (!result) return fetch_python_error_or(String(u"The call failed."));
  clear_python_error();
  return from_python(result.get());
}

// A call with names, bound by Python itself: keyword-only parameters,
// **kwargs and defaults as Python has them, and Python's TypeError for a
// name the function does not take.
Any call_function_named(const Any& self, std::span<const Any> positional,
                        std::span<const std::pair<String, Any>> named) {
  const owner_entry gil(proxy_owner(self));
  if (!gil.entered()) return closed_owner_error();
  PyObject* callable = proxy_pyobject(self);
  if (!callable) return {};
  py_ref tuple = py_ref::steal(PyTuple_New(static_cast<Py_ssize_t>(positional.size())));
  py_ref keywords = py_ref::steal(named.empty() ? nullptr : PyDict_New());
  if (!tuple || (!named.empty() && !keywords)) return fetch_python_error_or(String(u"The call failed."));
  for (std::size_t i = 0; i < positional.size(); ++i) {
    PyObject* converted = to_python(positional[i]);
    if (!converted) return fetch_python_error_or(String(u"Unable to convert an argument: {}.").arg(positional[i]));
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), converted);
  }
  for (const auto& [name, value] : named) {
    py_ref key = py_ref::steal(to_python(name));
    py_ref converted = py_ref::steal(key ? to_python(value) : nullptr);
    // A name given twice keeps its first value, as keyword maps do.
    if (!converted || PyDict_SetDefault(keywords.get(), key.get(), converted.get()) == nullptr) {
      return fetch_python_error_or(String(u"Unable to convert an argument: {}.").arg(value));
    }
  }
  py_ref result = py_ref::steal(PyObject_Call(callable, tuple.get(), keywords.get()));
  if (!result) return fetch_python_error_or(String(u"The call failed."));
  clear_python_error();
  return from_python(result.get());
}

// The `invoke` method: the arguments come as a host sequence.
Any invoke(const Any& self, const Any& arguments) {
  std::vector<Any> items;
  if (Any failure = collect_arguments(arguments, items); !failure.is_none()) return failure;
  return call_function(self, items);
}

List_Generic read_defaults(const Any& self) {
  List_Generic defaults(Type::untyped());
  const owner_entry gil(proxy_owner(self));
  PyObject* callable = gil.entered() ? proxy_pyobject(self) : nullptr;
  if (!callable) return defaults;
  py_ref values = python_attribute(callable, "__defaults__");
  if (!values || !PyTuple_Check(values.get())) return defaults;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(values.get()); ++i) {
    defaults.append(from_python(PyTuple_GET_ITEM(values.get(), i)));
  }
  return defaults;
}

void write_defaults(const Any& self, const Any& values) {
  const owner_entry gil(proxy_owner(self));
  PyObject* callable = gil.entered() ? proxy_pyobject(self) : nullptr;
  if (!callable) return;
  std::vector<Any> items;
  if (auto list = List_Generic::cast(values)) {
    items = list->impl().copy_items();
  } else if (auto iterable = I_Iterable_Generic::cast(values)) {
    if (auto collected = List_Generic::cast(force(iterable->collectImpl(Type::untyped())))) {
      items = collected->impl().copy_items();
    }
  }
  py_ref tuple = py_ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  bool converted_all = static_cast<bool>(tuple);
  for (std::size_t i = 0; converted_all && i < items.size(); ++i) {
    PyObject* converted = to_python(force(items[i]));
    converted_all = converted != nullptr;
    if (converted) PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), converted);
  }
  // A value that cannot become Python leaves the function without defaults
  // rather than with some of them.
  const int status = PyObject_SetAttrString(callable, "__defaults__", converted_all ? tuple.get() : nullptr);
  if (status < 0 || !converted_all) clear_python_error();
}

// The result type from the signature's return annotation: Untyped, or the
// Error of reading it.
Any result_type_of(PyObject* signature) {
  py_ref annotation = py_ref::steal(PyObject_GetAttrString(signature, "return_annotation"));
  if (!annotation) {
    Any failure = fetch_python_error();
    return Error::cast(failure) ? failure : Any(Type::untyped());
  }
  if (auto cls = annotation_class(annotation.get(), true)) return Type::of(*cls);
  return Type::untyped();
}

// The parameters in order, each with its name and annotated class, and the
// defaults of the trailing ones; an Error when they cannot be listed.
// *args and **kwargs take no value by name and are left out; keyword-only
// parameters follow the positional ones, with their own defaults.
Any parameters_of(PyObject* signature, std::vector<Parameter>& parameters, std::vector<Any>& defaults) {
  py_ref empty = python_attribute(signature, "empty");
  std::vector<std::optional<Any>> own_defaults;
  py_ref mapping = python_attribute(signature, "parameters");
  if (!mapping) return {};
  py_ref values = py_ref::steal(PyObject_CallMethod(mapping.get(), "values", nullptr));
  py_ref iterator = py_ref::steal(values ? PyObject_GetIter(values.get()) : nullptr);
  if (!iterator) {
    Any failure = fetch_python_error();
    return Error::cast(failure) ? failure : Any();
  }
  while (py_ref parameter = py_ref::steal(PyIter_Next(iterator.get()))) {
    String name;
    if (py_ref text = python_attribute(parameter.get(), "name")) {
      if (auto converted = String::cast(from_python(text.get()))) name = *converted;
    }
    py_ref annotation = python_attribute(parameter.get(), "annotation");
    if (!annotation) continue;
    if (py_ref kind = python_attribute(parameter.get(), "kind")) {
      const long value = PyLong_AsLong(kind.get());
      if (value == -1) clear_python_error();
      if (value == k_var_positional || value == k_var_keyword) continue;
    }
    auto cls = annotation_class(annotation.get(), false);
    parameters.emplace_back(name, cls ? Type::of(*cls) : Type::untyped());
    py_ref fallback = python_attribute(parameter.get(), "default");
    own_defaults.push_back(fallback && fallback.get() != empty.get() ? std::optional<Any>(from_python(fallback.get()))
                                                                    : std::nullopt);
  }
  // An iteration that ends in an exception lists what it had.
  clear_python_error();
  // The host takes the defaults of trailing parameters only.
  std::size_t first = own_defaults.size();
  while (first > 0 && own_defaults[first - 1]) --first;
  for (std::size_t i = first; i < own_defaults.size(); ++i) defaults.push_back(*own_defaults[i]);
  return {};
}

// The signature from inspect.signature, derived once and kept in _sign.
Any derive_signature(const Any& self) {
  if (auto cached = Signature::cast(force(self.fieldValue(field_sign)))) return *cached;
  const owner_entry gil(proxy_owner(self));
  if (!gil.entered()) return closed_owner_error();
  PyObject* callable = proxy_pyobject(self);
  if (!callable) return Error(String(u"Unable to find the function."));
  PyObject* inspect = inspect_signature.get();
  if (!inspect) return Error(String(u"Unable to access 'inspect.signature' function."));
  py_ref signature = py_ref::steal(PyObject_CallFunctionObjArgs(inspect, callable, nullptr));
  if (!signature) return fetch_python_error_or(String(u"Unable to fetch signature."));
  Any result_type = result_type_of(signature.get());
  if (Error::cast(result_type)) return result_type;
  std::vector<Parameter> parameters;
  std::vector<Any> defaults;
  if (Any failure = parameters_of(signature.get(), parameters, defaults); Error::cast(failure)) return failure;
  Signature derived(*Type::cast(result_type), std::move(parameters), std::move(defaults));
  self.setFieldValue(field_sign, derived);
  clear_python_error();
  return derived;
}

Signature signature_or_empty(const Any& self) {
  if (auto signature = Signature::cast(derive_signature(self))) return *signature;
  return Signature(Type::untyped(), {});
}

bool same_function(const Any& self, const Any& other) {
  if (!internal::cast_object(other, function_python_class())) return false;
  return proxy_owner(self) == proxy_owner(other) && proxy_held_object(self) != nullptr &&
         proxy_held_object(self) == proxy_held_object(other);
}

Any build_function_python_class() {
  const Class_Generic invokable = I_Invokable_Generic::genericInstance(Type::untyped());
  return class_builder_base("FunctionPython")
      .add_entry(entry_bases, I_HasDoc::getClass(), I_HasName::getClass(), invokable, python_proxy_class())
      .add_entry(entry_module, "vesk.python")
      .add_entry(entry_doc, "Invokable wrapper around of a Python function.")
      .add_entry(entry_methods, method_builder_base("__isSame__").assign_func(same_function).signature("self, other"))
      .add_entry(entry_interface, invokable,
                 method_builder_base("invoke").assign_func(invoke).signature("self, arguments"))
      .add_entry(entry_interface_properties, I_HasDoc::getClass(),
                 property_builder("doc")
                     .assign_getter([](const Any& self) { return text_attribute(self, "__doc__"); })
                     .assign_doc("Returns description of a function."))
      .add_entry(entry_interface_properties, I_HasName::getClass(),
                 property_builder("name").assign_getter(
                     [](const Any& self) { return text_attribute(self, "__name__"); }))
      .add_entry(entry_interface_properties, invokable,
                 property_builder("signature").assign_getter(
                     [](const Any& self) -> Result<Signature> { return derive_signature(self); }),
                 property_builder("resultType").assign_getter(
                     [](const Any& self) { return signature_or_empty(self).resultType(); }),
                 property_builder("parameterCount").assign_getter([](const Any& self) {
                   return static_cast<std::int64_t>(signature_or_empty(self).parameterCount());
                 }),
                 property_builder("independent")
                     .assign_getter([](const Any& self) {
                       // Python callables take no object of ours unless told so.
                       auto flag = Boolean::cast(force(self.fieldValue(field_independent)));
                       return flag ? flag->value() : true;
                     })
                     .assign_setter([](const Any& self, bool value) {
                       return self.setFieldValue(field_independent, Boolean(value));
                     }))
      .add_entry(entry_properties, property_builder("$$defaults")
                                       .assign_getter(read_defaults)
                                       .assign_setter([](const Any& self, const Any& values) {
                                         write_defaults(self, values);
                                       })
                                       .assign_doc("Default values for arguments, can be overriden."))
      .add_entry(entry_field, field_builder("$_sign", Type::option(Type::of(Signature::getClass())), "Cached signature."),
                 field_builder("$_independent", Type::option(Type::of(Boolean::getClass())),
                               "Whether the function takes no object."))
      .traits(trait_protocol_after_tables)
      .natives({.call = call_function, .call_named = call_function_named})
      .defclass_impl();
}

}  // namespace

Class_Generic function_python_class() {
  static class_definer definer("FunctionPython", build_function_python_class);
  return definer.get();
}

Any function_python_from(PyObject* callable) {
  if (!callable || !PyCallable_Check(callable)) return Error(String(u"The source object isn't a function."));
  // Made as proxies are, so that it remembers its interpreter.
  return make_proxy(function_python_class(), callable);
}

}  // namespace vesk::python
