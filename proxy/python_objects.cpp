#include "proxy/python_objects.hpp"

#include "proxy/python_proxy.hpp"

namespace vesk::python {
namespace {

// Python values whose host classes are still to come reach the host as an
// Error naming their type, rather than as something half made.
Any not_yet_supported(PyObject* object, const char16_t* what) {
  return Error(String(u"Python {} of type '{}' cannot be used by the host yet.")
                   .arg(String(what), String::fromUTF8(Py_TYPE(object)->tp_name)));
}

}  // namespace

Any python_object_to_proxy(PyObject* object, proxy_kind kind) {
  switch (kind) {
    case proxy_kind::plain: {
      Any proxy = python_proxy_class().create();
      if (Error::cast(proxy)) return proxy;
      proxy_attach(proxy, object);
      return proxy;
    }
    case proxy_kind::iterable:
      return not_yet_supported(object, u"iterables");
    case proxy_kind::mapping:
      return not_yet_supported(object, u"mappings");
    case proxy_kind::sequence:
      return not_yet_supported(object, u"sequences");
    case proxy_kind::set:
      return not_yet_supported(object, u"sets");
  }
  return not_yet_supported(object, u"objects");
}

Any python_callable_to_host(PyObject* callable) { return not_yet_supported(callable, u"callables"); }

Any python_type_to_host(PyObject* type) { return not_yet_supported(type, u"types"); }

PyObject* python_type_of_class(const Class_Generic& /*cls*/) { return nullptr; }

bool is_python_type_class(const Class_Generic& /*cls*/) { return false; }

}  // namespace vesk::python
