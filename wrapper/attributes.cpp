// Attribute lookup and assignment on wrapped host values: host members
// first; names beginning with "_" are Python's, but for a few special names
// answered from host reflection.
#include <cstring>
#include <string>

#include "bridge/conversion.hpp"
#include "wrapper/attribute_names.hpp"
#include "wrapper/bound_methods.hpp"
#include "wrapper/mapping_methods.hpp"
#include "wrapper/property_cache.hpp"
#include "wrapper/shielded.hpp"
#include "wrapper/slots.hpp"
#include "wrapper/vesk_object.hpp"

namespace vesk::python {
namespace {

// Answers a name that is not Python's in a fixed order: a lazy value's own members, then an
// Error's own properties, then a property, then a bound method, then a class value's independent
// methods and properties, then members attached to the object, then what the class defines, and a
// field last. The first step that finds something wins.
PyObject* host_member(const Any& value, const attribute_name& name) {
  const property_ident_untyped property = name.property();
  const method_ident_untyped method = name.method();

  // A lazy value is asked for its own attached members before the general property and method
  // lookups run on it.
  if (auto lazy = Lazy_Generic::cast(value)) {
    if (auto own = raw_property_of(value, property)) return to_python(own->get(value));
    if (auto own = raw_method_of(value, method)) return to_python(own->bindArgsImpl({value}));
  }
  if (Error::cast(value)) {
    // An Error answers what Error itself defines (its message, origin type
    // and traceback: what an exception's "vesk" is read for); any other
    // name raises it.
    if (Error::getClass().definedProperty(property)) {
      if (auto found = property_of(value, property)) return to_python(found->get(value));
    }
    return to_python(value);
  }
  // A property comes before a method of the same name, so a class that defines both exposes the
  // property.
  if (auto found = property_of(value, property)) return to_python(found->get(value));
  if (Any bound = value.boundMethod(method); !bound.is_none()) return to_python(bound);
  // For a class value, independent methods and properties are served from the class's own tables.
  // The method is returned as the function itself, and the property is read with the class value
  // as its receiver.
  auto cls = Class_Generic::cast(value);
  if (cls) {
    const method_table& methods = cls->methods();
    if (auto entry = methods.find(method); entry != methods.end()) {
      auto function = I_Invokable_Generic::cast(entry->second.function);
      if (function && function->isIndependent()) return to_python(*function);
    }
    const property_table& properties = cls->properties();
    if (auto entry = properties.find(property); entry != properties.end()) {
      auto own = Property::cast(entry->second.property);
      if (own && own->isIndependent()) return to_python(own->get(value));
    }
  }
  // Members attached to this object (see insert_property_value in assignment) come after the
  // class's members.
  if (auto raw = raw_property_of(value, property)) return to_python(raw->get(value));
  if (auto raw = raw_method_of(value, method)) return to_python(raw->bindArgsImpl({value}));
  // A class's non-independent property gives its getter, and its method gives the unbound method,
  // since there is no instance to bind them to.
  if (cls) {
    if (auto defined = cls->definedProperty(property)) return to_python(defined->getter());
    if (auto defined = cls->definedMethod(method)) return to_python(*defined);
  }
  // A field is read last. An Error from the read becomes a member-not-found exception only when
  // the class has no such field; for a defined field, the Error itself is converted and returned.
  const field_ident_untyped field = name.field();
  Any found = value.fieldValue(field);
  if (auto error = Error::cast(found); error && !class_of(value).definedField(field)) {
    return raise_member_not_found(*error);
  }
  return to_python(found);
}

// The signature as text, shared by __doc__ and __text_signature__.
String signature_text(const I_Invokable_Generic& function) { return function.signature().toString(17); }

// A function's text is its signature, a blank line, then its own documentation. A value that is
// not I_HasDoc falls back to its class's documentation.
PyObject* doc_of(const Any& value) {
  std::u16string text;
  if (auto function = I_Invokable_Generic::cast(value)) text = signature_text(*function).str() + u"\n\n";
  if (auto documented = I_HasDoc::cast(value)) {
    text += documented->doc().str();
  } else {
    text += class_of(value).doc().str();
  }
  return to_python(String(text));
}

// Only parameters whose type resolves to a class get an entry, keyed by the parameter name, and
// the result type goes under "return". Any failure to make the type or to insert it returns null.
PyObject* annotations_of(const I_Invokable_Generic& function) {
  py_ref annotations = py_ref::steal(PyDict_New());
  if (!annotations) return nullptr;
  const Signature signature = function.signature();
  for (const Parameter& parameter : signature.parameters()) {
    if (auto cls = parameter.type().toClass(true)) {
      auto* type = reinterpret_cast<PyObject*>(type_for_class(*cls));
      if (!type || PyDict_SetItemString(annotations.get(), parameter.name().toUTF8().c_str(), type) < 0) return nullptr;
    }
  }
  if (auto cls = signature.resultType().toClass(true)) {
    auto* type = reinterpret_cast<PyObject*>(type_for_class(*cls));
    if (!type || PyDict_SetItemString(annotations.get(), "return", type) < 0) return nullptr;
  }
  return annotations.release();
}

PyObject* module_of(const Class_Generic& cls) {
  // A specialisation reports the module of its generic definition, so every specialisation shares
  // one __module__.
  const Class_Generic declaring = cls.isSpecialisation() ? cls.genericDefinition() : cls;
  // Null without an exception when the declaring context is not a module, which special_member
  // tells apart from a failure by checking PyErr_Occurred.
  if (auto module = Module::cast(declaring.declaring_context())) return to_python(module->name());
  return nullptr;
}

// A conversion of the value into `target`, when it gives a value of it.
std::optional<Any> converted_into(const Any& value, const Class_Generic& target) {
  auto convertible = I_Convertible::cast(value);
  if (!convertible) return std::nullopt;
  Any result = force(convertible->tryInto(target));
  // A conversion counts only when it gives a value whose class is the target or descends from it.
  // A none or Error result means "not convertible", not a failure.
  if (result.is_none() || Error::cast(result) || !target.isAncestor(raw_class_of(result))) return std::nullopt;
  return result;
}

// Names come from the class's fields, methods and properties, then from members attached to the
// object, which are read as UTF-8. Duplicates are kept as they are.
PyObject* dir_of(const Any& value) {
  List_Generic names(Type::of(String::getClass()));
  const Class_Generic cls = class_of(value);
  for (const field_ident_untyped& field : cls.fields_idents()) names.append(field.name());
  for (const auto& [ident, entry] : cls.methods()) names.append(ident.name());
  for (const auto& [ident, entry] : cls.properties()) names.append(ident.name());
  for (const auto& [name, function] : own_methods_of(value)) {
    names.append(String::fromUTF8(ByteArray::fromString(name).bytes()));
  }
  for (const auto& [name, property] : own_properties_of(value)) {
    names.append(String::fromUTF8(ByteArray::fromString(name).bytes()));
  }
  return to_python(names);
}

// The nine special names; null result with no exception set means "not
// answered here".
PyObject* special_member(const Any& value, std::string_view name, bool& answered) {
  // Set before the branches so that every return inside them reports an answer. A branch whose
  // cast fails falls through to the end, so for example "__name__" on an unnamed non-class value
  // is left to Python's generic lookup. "__doc__" and "__dir__" are always answered.
  answered = true;
  if (name == "__doc__") return doc_of(value);
  if (name == "__annotations__") {
    if (auto function = I_Invokable_Generic::cast(value)) return annotations_of(*function);
  } else if (name == "__module__") {
    if (auto cls = Class_Generic::cast(value)) {
      if (PyObject* module = module_of(*cls)) return module;
      if (PyErr_Occurred()) return nullptr;
    }
  } else if (name == "__name__") {
    if (auto named = I_HasName::cast(value)) return to_python(named->name());
    if (auto cls = Class_Generic::cast(value)) return to_python(cls->name());
  } else if (name == "__code__") {
    if (auto code = I_HasCode::cast(value)) return to_python(code->code());
  } else if (name == "__bytes__") {
    if (auto bytes = converted_into(value, ByteArray::getClass())) return to_python(*bytes);
  } else if (name == "__bool__") {
    if (auto flag = converted_into(value, Boolean::getClass())) return to_python(*flag);
  } else if (name == "__dir__") {
    return dir_of(value);
  } else if (name == "__text_signature__") {
    if (auto function = I_Invokable_Generic::cast(value)) return to_python(signature_text(*function));
  }
  answered = false;
  return nullptr;
}

}  // namespace

PyObject* wrapper_getattro(PyObject* self, PyObject* name) {
  return shielded<PyObject*>(nullptr, "an attribute read", [&]() -> PyObject* {
    // Only wrappers have this slot: the payload is read in place, the
    // general lookup only for light methods.
    const Any* payload = reinterpret_cast<vesk_object*>(self)->payload;
    if (!payload) payload = vesk_object_payload(self);
    if (payload) {
      // The member cache is tried before any text conversion of the name.
      if (auto read = read_cached_member(self, *payload, name)) return *read;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
    // A name that cannot be encoded ends the read with Python's encoding exception set.
    if (!utf8) return nullptr;
    // Without a host value, the object behaves like a plain Python object.
    if (!payload) return PyObject_GenericGetAttr(self, name);
    // The caller's reference to the wrapper keeps the value alive.
    const Any& value = *payload;
    // Names that do not begin with "_", including the empty name, belong to the host. Mapping
    // methods are checked first so maps can answer keys(), values() and items().
    if (size == 0 || utf8[0] != '_') {
      bool answered = false;
      PyObject* method = mapping_method(self, value, std::string_view(utf8, static_cast<std::size_t>(size)), answered);
      if (answered) return method;
      auto attribute = attribute_name_of(name);
      if (!attribute) return nullptr;
      return host_member(value, *attribute);
    }
    bool answered = false;
    PyObject* special = special_member(value, std::string_view(utf8, static_cast<std::size_t>(size)), answered);
    // Underscore names outside the special set, such as __class__, fall to Python's generic
    // lookup.
    if (answered) return special;
    return PyObject_GenericGetAttr(self, name);
  });
}

namespace {

// An assignment tries, in order: removing an attached member on delete, a property's setter, a
// read-only error for a class-defined property, a field, and finally attaching a new member to the
// object.
int assign_attribute(PyObject* self, PyObject* name, PyObject* new_value) {
  // Private host members stay out of Python's reach for writes as for reads.
  const int is_private = is_private_name(name);
  if (is_private < 0) return -1;
  if (is_private) return PyObject_GenericSetAttr(self, name, new_value);
  auto attribute = attribute_name_of(name);
  if (!attribute) return -1;
  const Any* payload = vesk_object_payload_or_raise(self);
  if (!payload) return -1;
  // A copy of the payload is used from here on, not a reference to it.
  const Any value = *payload;
  // A member attached to the object (an earlier assignment) goes away.
  if (!new_value && remove_property(value, attribute->property())) return 0;
  const std::optional<Any> converted = from_python_value(new_value);
  if (!converted) return -1;
  const property_ident_untyped property = attribute->property();
  if (auto found = property_of(value, property)) {
    if (!found->setter().is_none()) {
      const Any result = found->set(value, *converted);
      if (auto error = Error::cast(result)) {
        // A full stop ends the report, unless the host's message has one.
        const std::string message = error->message().toUTF8();
        // For example, a setter error "Out of range" reports "x: Out of range.", while "Bad."
        // stays "x: Bad.".
        const char* stop = !message.empty() && message.back() == '.' ? "" : ".";
        PyErr_Format(PyExc_RuntimeError, "%U: %s%s", name, message.c_str(), stop);
        return -1;
      }
      return 0;
    }
    // A property without a setter is read-only only when the class defines it. An attached one
    // falls through to the field and new-member steps.
    if (class_of(value).definedProperty(property)) {
      PyErr_Format(PyExc_RuntimeError, "Read-only attribute: %U.", name);
      return -1;
    }
  }
  // Errors from field writes are reported without the full-stop adjustment used for setters.
  if (class_of(value).definedField(attribute->field())) {
    const Any result = value.setFieldValue(attribute->field(), *converted);
    if (auto error = Error::cast(result)) {
      PyErr_Format(PyExc_RuntimeError, "%U: %s", name, error->message().toUTF8().c_str());
      return -1;
    }
    return 0;
  }
  const std::string_view text(attribute->utf8, static_cast<std::size_t>(attribute->size));
  // Deleting a name that matched nothing raises not-found instead of creating a member.
  if (!new_value) {
    raise_member_not_found(
        Error(String(u"Attribute '{}' not found in: {}.").arg(String::fromUTF8(text), display(value))));
    return -1;
  }
  // A new member of the object: its name is the host's from now on.
  const auto member = property_ident_untyped::literal(text);
  const Any result = insert_property_value(value, member, *converted);
  if (auto error = Error::cast(result)) {
    PyErr_Format(PyExc_RuntimeError, "%U: %s", name, error->message().toUTF8().c_str());
    return -1;
  }
  return 0;
}

}  // namespace

int wrapper_setattro(PyObject* self, PyObject* name, PyObject* new_value) {
  // shielded turns a failure inside the assignment into -1, which is Python's error return for
  // setattr.
  return shielded(-1, "an attribute assignment", [&] { return assign_attribute(self, name, new_value); });
}

}  // namespace vesk::python
