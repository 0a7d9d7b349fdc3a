/*
 * Turns a Python object into a new host proxy of the class its kind selects, and a Python callable
 * into a host invokable.
 */
#include "proxy/python_objects.hpp"

#include "callable/function_python.hpp"
#include "proxy/proxy_classes.hpp"
#include "proxy/python_proxy.hpp"

namespace vesk::python {
namespace {

Class_Generic proxy_class_for(proxy_kind kind) {
  switch (kind) {
    case proxy_kind::iterable:
      return python_proxy_iterable_class();
    case proxy_kind::mapping:
      return python_proxy_mapping_class();
    case proxy_kind::sequence:
      return python_proxy_sequence_class();
    case proxy_kind::set:
      return python_proxy_set_class();
    case proxy_kind::plain:
      // A plain kind falls through to the PythonProxy class itself.
      break;
  }
  return python_proxy_class();
}

}  // namespace

Any python_object_to_proxy(PyObject* object, proxy_kind kind) {
  if (kind == proxy_kind::plain) {
    // Plain proxies are made through create() and then attached to the object; the other kinds go
    // through make_proxy, which allocates the instance.
    Any proxy = python_proxy_class().create();
    if (Error::cast(proxy)) return proxy;
    proxy_attach(proxy, object);
    return proxy;
  }
  return make_proxy(proxy_class_for(kind), object);
}

// The conversion is done by function_python_from.
Any python_callable_to_host(PyObject* callable) { return function_python_from(callable); }

}  // namespace vesk::python
