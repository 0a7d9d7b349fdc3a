// The members, documentation and parents of a Python-type class, read from
// its type.
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "bridge/conversion.hpp"
#include "callable/function_python.hpp"
#include "entry/deferred_release.hpp"
#include "entry/gil.hpp"
#include "entry/owner_entry.hpp"
#include "entry/python_activity.hpp"
#include "language/module_catalogue.hpp"
#include "proxy/python_objects.hpp"
#include "proxy/python_proxy.hpp"
#include "proxy/python_type_class.hpp"

namespace vesk::python {
namespace {

const property_ident_untyped notes_ident("$__notes__");
const property_ident_untyped message_ident("$message");

// A Python object shared by native closures, released by whichever closure
// goes last, without waiting for the interpreter lock. Made with the lock of
// the object's interpreter held; the closures enter that one.
using shared_object = std::shared_ptr<PyObject>;

shared_object share(PyObject* object) {
  Py_IncRef(object);
  const std::int64_t owner = current_interpreter_id();
  return {object, [owner](PyObject* held) { release_reference_in(owner, held); }};
}

// A Python attribute; null (with no exception left) when it cannot be read.
py_ref python_attribute(PyObject* object, const char* name) {
  py_ref attribute = py_ref::steal(PyObject_GetAttrString(object, name));
  if (!attribute) clear_python_error();
  return attribute;
}

String text_or_empty(PyObject* object) {
  if (!object || !PyUnicode_Check(object)) return {};
  return String::cast(from_python(object)).value_or(String());
}

String doc_of(PyObject* object) { return text_or_empty(python_attribute(object, "__doc__").get()); }

// The notes of a Python exception, joined by line feeds; read through the
// host's property lookup, so any instance that carries them answers.
String joined_notes(const Any& self) {
  auto property = property_of(self, notes_ident);
  if (!property) return {};
  auto iterable = I_Iterable_Generic::cast(force(property->get(self)));
  if (!iterable) return {};
  auto items = List_Generic::cast(force(iterable->collectImpl()));
  if (!items) return {};
  std::u16string joined;
  bool first = true;
  for (const Any& item : items->impl().copy_items()) {
    if (!first) joined += u'\n';
    first = false;
    auto text = String::cast(item);
    joined += text ? text->str() : display(item).str();
  }
  return String(joined);
}

// The text of the Error, as Error's own property reads it; an instance of
// the class that is no Error has its notes for a message.
String error_message(const Any& self) {
  if (auto error = Error::cast(self)) return error->message();
  return joined_notes(self);
}

Property message_property() {
  static const Property* const property = new Property(
      property_builder("message").assign_getter(error_message).assign_doc("What went wrong.").property());
  return *property;
}

// An attribute that the type's instances answer (a property, a slot, a
// getset): read and written on the instance. `key` is the attribute's name
// as Python has it, which may hold characters a C string cannot.
Property instance_attribute_property(const String& name, PyObject* key, PyObject* descriptor) {
  if (PyObject_TypeCheck(descriptor, &PyProperty_Type)) {
    py_ref fget = python_attribute(descriptor, "fget");
    py_ref fset = python_attribute(descriptor, "fset");
    Any getter = fget && fget.get() != Py_None ? function_python_from(fget.get()) : Any();
    Any setter = fset && fset.get() != Py_None ? function_python_from(fset.get()) : Any();
    if (Error::cast(getter)) getter = {};
    if (Error::cast(setter)) setter = {};
    return Property(getter, setter, doc_of(descriptor), false);
  }
  const shared_object attribute = share(key);
  const std::int64_t owner = current_interpreter_id();
  const bool writable = Py_TYPE(descriptor)->tp_descr_set != nullptr;
  const Signature get_signature(Type::untyped(), {Parameter(String(u"self"))});
  Any getter = make_function(name, get_signature, [attribute, name, owner](std::span<const Any> arguments) -> Any {
    const owner_entry gil(owner);
    if (!gil.entered()) return closed_owner_error();
    py_ref self = py_ref::steal(to_python(arguments.empty() ? Any() : arguments[0]));
    py_ref value = py_ref::steal(self ? PyObject_GetAttr(self.get(), attribute.get()) : nullptr);
    if (!value) return fetch_python_error_or(String(u"Unable to read the attribute {}.").arg(name));
    return from_python(value.get());
  }, false);
  Any setter;
  if (writable) {
    const Signature set_signature(Type::none(), {Parameter(String(u"self")), Parameter(String(u"value"))});
    setter = make_function(name, set_signature, [attribute, name, owner](std::span<const Any> arguments) -> Any {
      if (arguments.size() < 2) return Error(String(u"A value to set is missing."));
      const owner_entry gil(owner);
      if (!gil.entered()) return closed_owner_error();
      py_ref self = py_ref::steal(to_python(arguments[0]));
      py_ref value = py_ref::steal(self ? to_python(arguments[1]) : nullptr);
      if (!value || PyObject_SetAttr(self.get(), attribute.get(), value.get()) < 0) {
        return fetch_python_error_or(String(u"Unable to set the attribute {}.").arg(name));
      }
      return {};
    }, false);
  }
  return Property(getter, setter, doc_of(descriptor), false);
}

// A class attribute read from the type whenever it is asked for.
Property live_class_attribute(const String& name, PyObject* key, PyObject* type, const String& doc) {
  const shared_object held_type = share(type);
  const shared_object attribute = share(key);
  const std::int64_t owner = current_interpreter_id();
  Any getter = make_function(name, Signature(Type::untyped(), {}), [held_type, attribute, name, owner](std::span<const Any>) -> Any {
    const owner_entry gil(owner);
    if (!gil.entered()) return closed_owner_error();
    py_ref value = py_ref::steal(PyObject_GetAttr(held_type.get(), attribute.get()));
    if (!value) return fetch_python_error_or(String(u"Unable to read the attribute {}.").arg(name));
    return from_python(value.get());
  });
  return Property(getter, {}, doc, true);
}

// One entry of the type's dictionary as a member of the class. Values that
// cannot be had from the type (a descriptor that raises when read there)
// are left out. A class held by the type is read when asked for: converting
// it here would nest one build in another for each class that a chain of
// attributes reaches, and a class referring to itself would hold itself.
void add_member(object_value_python_type& cls, const String& name, PyObject* key, PyObject* value) {
  PyObject* type = cls.python_type();
  const property_ident_untyped property = property_ident_untyped::literal(name);
  if (PyType_Check(value)) {
    cls.add_property(property, live_class_attribute(name, key, type, doc_of(value)));
    return;
  }
  if (PyCallable_Check(value)) {
    Any function = function_python_from(value);
    if (!Error::cast(function)) cls.add_method(method_ident_untyped::literal(name), function);
    return;
  }
  const Any converted = from_python(value);
  if (Error::cast(converted)) return;
  if (!is_python_proxy(converted)) {
    cls.add_property(property, Property::constant(converted, doc_of(value)));
    return;
  }
  // Descriptors and other objects: what reading them on the type gives.
  py_ref read = py_ref::steal(PyObject_GetAttr(type, key));
  if (!read) {
    clear_python_error();
    return;
  }
  if (read.get() == value && Py_TYPE(value)->tp_descr_get) {
    cls.add_property(property, instance_attribute_property(name, key, value));
  } else if (PyCallable_Check(read.get()) && !PyType_Check(read.get())) {
    // A class method, bound to the type.
    Any function = function_python_from(read.get());
    if (!Error::cast(function)) cls.add_method(method_ident_untyped::literal(name), function);
  } else {
    cls.add_property(property, live_class_attribute(name, key, type, doc_of(value)));
  }
}

void add_members(object_value_python_type& cls) {
  py_ref dict = py_ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.python_type())));
  // A snapshot: converting members runs Python code, which may change the
  // dictionary under a walk. The list holds each key and value.
  py_ref items = py_ref::steal(dict ? PyDict_Items(dict.get()) : nullptr);
  if (!items) {
    clear_python_error();
    return;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    const String name = text_or_empty(key);
    if (name.isEmpty() || name.startsWith(u"_")) continue;
    add_member(cls, name, key, PyTuple_GET_ITEM(item, 1));
    clear_python_error();
  }
}

// A snapshot of a tuple slot of the type, held: converting runs Python code,
// which may assign __bases__ and free the type's own tuples.
py_ref held_tuple(PyObject* tuple) { return tuple && PyTuple_Check(tuple) ? py_ref::borrow(tuple) : py_ref(); }

// Inherited members in method resolution order: each ancestor gives the
// members it defines itself, unless a class before it in that order has a
// member of the same name, method or property (a namedtuple's field `index`
// hides tuple's method). Host classes standing for builtin types give all
// theirs. Then the bases become the parents.
void add_inherited(object_value_python_type& cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.python_type());
  const Class_Generic self = cls.self();
  std::unordered_set<std::u16string> taken;
  for (const auto& [ident, entry] : self.methods()) taken.insert(ident.name().str());
  for (const auto& [ident, entry] : self.properties()) taken.insert(ident.name().str());
  const py_ref mro = held_tuple(type->tp_mro);
  for (Py_ssize_t i = 1; mro && i < PyTuple_GET_SIZE(mro.get()); ++i) {
    auto ancestor = Class_Generic::cast(class_from_python_type(PyTuple_GET_ITEM(mro.get(), i)));
    clear_python_error();
    if (!ancestor || ancestor->same(self)) continue;
    const Class_Generic definition = ancestor->definition();
    const object_value_class* own = is_python_type_class(*ancestor) ? &definition.impl() : nullptr;
    std::vector<std::u16string> names;
    for (const auto& [ident, entry] : definition.methods()) {
      if ((own && entry.owner != own) || taken.contains(ident.name().str())) continue;
      cls.add_method(ident, entry.function, entry.abstract, entry.owner);
      names.push_back(ident.name().str());
    }
    for (const auto& [ident, entry] : definition.properties()) {
      if ((own && entry.owner != own) || taken.contains(ident.name().str())) continue;
      cls.add_property(ident, entry.property, entry.abstract, entry.owner);
      names.push_back(ident.name().str());
    }
    taken.insert(names.begin(), names.end());
  }
  const py_ref bases = held_tuple(type->tp_bases);
  for (Py_ssize_t i = 0; bases && i < PyTuple_GET_SIZE(bases.get()); ++i) {
    auto base = Class_Generic::cast(class_from_python_type(PyTuple_GET_ITEM(bases.get(), i)));
    clear_python_error();
    if (base && !base->same(self)) cls.add_parent(*base);
  }
}

// A class belongs to the module that defines it, once that module is a
// host module of the catalogue ("python." and its dotted name).
void set_declaring_module(object_value_python_type& cls) {
  py_ref module = python_attribute(cls.python_type(), "__module__");
  const String name = text_or_empty(module.get());
  if (name.isEmpty()) return;
  if (const auto host = find_catalogue_module(String(u"python." + name.str()))) cls.set_declaring_context(*host);
}

}  // namespace

Error python_exception_error(const Class_Generic& cls, const String& message, PyObject* exception) {
  Error error = *Error::cast(Any(new object_value_error(cls, message, nullptr, true)));
  PyObject* notes = nullptr;
  const int found = PyObject_GetOptionalAttrString(exception, "__notes__", &notes);
  if (found > 0) {
    // The very list, so that notes added later show too.
    error.as<object_value_instance>()->set_own_property(notes_ident, Property::constant(from_python(notes)));
  } else if (found < 0) {
    clear_python_error();
  }
  Py_XDECREF(notes);
  return error;
}

void populate_python_type_class(object_value_python_type& cls) {
  PyObject* type = cls.python_type();
  if (PyType_FastSubclass(reinterpret_cast<PyTypeObject*>(type), Py_TPFLAGS_BASE_EXC_SUBCLASS)) {
    cls.add_parent(Error::getClass());
    cls.add_property(message_ident, message_property());
  }
  add_members(cls);
  cls.set_doc(doc_of(type));
  add_inherited(cls);
  set_declaring_module(cls);
  clear_python_error();
}

bool defined_in_module(const Class_Generic& cls, PyObject* module) {
  PyObject* type = python_type_of_class(cls);
  if (!type || !module) return false;
  py_ref defining = python_attribute(type, "__module__");
  py_ref name = py_ref::steal(PyModule_GetNameObject(module));
  if (!name) clear_python_error();
  if (!defining || !name) return false;
  const int same = PyObject_RichCompareBool(defining.get(), name.get(), Py_EQ);
  if (same < 0) clear_python_error();
  return same > 0;
}

}  // namespace vesk::python
