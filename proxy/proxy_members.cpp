#include "proxy/proxy_members.hpp"

#include <string>

#include "bridge/conversion.hpp"
#include "entry/gil.hpp"
#include "entry/owner_entry.hpp"
#include "entry/python_activity.hpp"
#include "proxy/call_python_method.hpp"
#include "proxy/python_proxy.hpp"

namespace vesk::python {
namespace {

using optional_method = Union<I_Invokable_Generic, None>;
using optional_property = Union<Property, None>;

Error null_object() { return Error(String(u"The object is null.")); }

// A Python attribute; null (with no exception left) when there is none.
py_ref python_attribute(PyObject* object, const char* name) {
  py_ref attribute = py_ref::steal(PyObject_GetAttrString(object, name));
  if (!attribute) clear_python_error();
  return attribute;
}

std::optional<I_Invokable_Generic> invokable_from_python(PyObject* object) {
  return I_Invokable_Generic::cast(from_python(object));
}

// A Python method: the class's own members first, then any callable
// attribute of the object.
optional_method find_method(const Any& proxy, const String& name) {
  if (auto method = raw_method_of(proxy, method_ident_untyped::literal(name))) return Any(*method);
  const owner_entry gil(proxy_owner(proxy));
  // Once its interpreter is closed, every name answers that, not "missing".
  if (!gil.entered()) return Any(make_value_function(Any(closed_owner_error())));
  PyObject* object = proxy_pyobject(proxy);
  if (!object) return {};
  py_ref attribute = python_attribute(object, name.toUTF8().c_str());
  if (!attribute) return {};
  if (auto method = invokable_from_python(attribute.get())) return Any(*method);
  return {};
}

// The host form of a Python property object: its getter, and its setter
// when that is one. Nothing when the getter is no invokable.
std::optional<Property> property_from_python(PyObject* descriptor) {
  py_ref fget = python_attribute(descriptor, "fget");
  if (!fget) return std::nullopt;
  auto getter = invokable_from_python(fget.get());
  if (!getter) return std::nullopt;
  py_ref fset = python_attribute(descriptor, "fset");
  if (!fset) return Property(*getter, {}, String());
  auto setter = invokable_from_python(fset.get());
  // A setter declares no result (Python functions rarely annotate one) or
  // declares None; one that declares a result is no setter.
  if (setter) {
    const Type result = setter->resultType();
    if (result.isUntyped() || result.specializes(Type::none())) return Property(*getter, *setter, String());
  }
  return Property(*getter, {}, String());
}

// A Python attribute as a host property: a Python property keeps its
// accessors; any other value is a read-only snapshot of its value now.
optional_property find_property(const Any& proxy, const String& name) {
  if (auto property = raw_property_of(proxy, property_ident_untyped::literal(name))) return Any(*property);
  const owner_entry gil(proxy_owner(proxy));
  if (!gil.entered()) return Any(Property::constant(Any(closed_owner_error())));
  PyObject* object = proxy_pyobject(proxy);
  if (!object) return {};
  py_ref attribute = python_attribute(object, name.toUTF8().c_str());
  if (!attribute) return {};
  if (PyObject_TypeCheck(attribute.get(), &PyProperty_Type)) {
    if (auto property = property_from_python(attribute.get())) return Any(*property);
  }
  return Any(Property::constant(from_python(attribute.get())));
}

// Sets a Python attribute to a converted host value: None or an Error.
Any set_python_attribute(PyObject* object, const ByteArray& name, const Any& value) {
  py_ref converted = py_ref::steal(to_python(value));
  if (!converted) return fetch_python_error_or(String(u"Unable to convert the value: {}.").arg(value));
  if (PyObject_SetAttrString(object, std::string(name.bytes()).c_str(), converted.get()) < 0) {
    return fetch_python_error_or(String(u"Unable to set the attribute {}.").arg(name.toString()));
  }
  return {};
}

Result<None> insert_method(const Any& proxy, const ByteArray& name, const I_Invokable_Generic& method) {
  I_Invokable_Generic inserted = method;
  // Python calls it without the object, so the object is bound first.
  if (!method.isIndependent() && method.parameterCount() > 0) inserted = method.bindArgsImpl({proxy});
  const owner_entry gil(proxy_owner(proxy));
  if (!gil.entered()) return Any(closed_owner_error());
  PyObject* object = proxy_pyobject(proxy);
  if (!object) return Any(null_object());
  return set_python_attribute(object, name, inserted);
}

Result<None> insert_property(const Any& proxy, const ByteArray& name, const Property& property) {
  const owner_entry gil(proxy_owner(proxy));
  if (!gil.entered()) return Any(closed_owner_error());
  PyObject* object = proxy_pyobject(proxy);
  if (!object) return Any(null_object());
  const Any getter = property.getter();
  const auto* function = getter.as<object_value_function>();
  const Any* value = function ? function->constant_value() : nullptr;
  if (!value) {
    return Any(Error(String(
        u"Unable to insert non-value property to a python object, use 'raw_insert_property' instead.")));
  }
  return set_python_attribute(object, name, *value);
}

Result<String> display_proxy(const Any& proxy) {
  return result_cast<String>(call_python_method(proxy, "__str__"));
}

}  // namespace

void add_python_proxy_members(class_builder_base& builder) {
  builder.add_entry(
      entry_methods,
      method_builder_base("__compare__")
          .assign_func([](const Any& self, const Any& other) -> Result<Integer> { return compare_proxy(self, other); })
          .signature("self, other"),
      method_builder_base("__display__").assign_func(display_proxy).signature("self"),
      method_builder_base("__insertMethod__").assign_func(insert_method).signature("self, name, method"),
      method_builder_base("__insertProperty__").assign_func(insert_property).signature("self, name, property"),
      method_builder_base("__method__").assign_func(find_method).signature("self, name"),
      method_builder_base("__ownMethod__").assign_func(find_method).signature("self, name"),
      method_builder_base("__ownMethods__")
          .assign_func([](const Any& /*self*/) { return HashMap<String, I_Invokable_Generic>(); })
          .signature("self"),
      method_builder_base("__ownProperties__")
          .assign_func([](const Any& /*self*/) { return HashMap<String, Property>(); })
          .signature("self"),
      method_builder_base("__ownProperty__").assign_func(find_property).signature("self, name"),
      method_builder_base("__property__").assign_func(find_property).signature("self, name"),
      // Python attributes are not removed through the host.
      method_builder_base("__removeMethod__")
          .assign_func([](const Any& /*self*/, const ByteArray& /*name*/) -> Result<Boolean> { return Boolean(false); })
          .signature("self, name"),
      method_builder_base("__removeProperty__")
          .assign_func([](const Any& /*self*/, const ByteArray& /*name*/) -> Result<Boolean> { return Boolean(false); })
          .signature("self, name"));
}

}  // namespace vesk::python
