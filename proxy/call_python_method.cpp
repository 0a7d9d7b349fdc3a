/*
 * Calls a named Python method on a proxy's object. It enters the interpreter that owns the proxy,
 * looks up a callable attribute, packs the converted host arguments into a new tuple, and converts
 * the result back. none_unless_error and python_length build on it: they force that result, and
 * keep only its Error or its Integer.
 */
#include "proxy/call_python_method.hpp"

#include "bridge/conversion.hpp"
#include "entry/gil.hpp"
#include "entry/owner_entry.hpp"
#include "entry/python_activity.hpp"
#include "proxy/python_proxy.hpp"

namespace vesk::python {

Any call_python_method(const Any& proxy, const char* name, std::span<const Any> arguments) {
  // Every failure below returns while this entry is still held.
  const owner_entry gil(proxy_owner(proxy));
  if (!gil.entered()) return closed_owner_error();
  PyObject* object = proxy_pyobject(proxy);
  if (!object) return Error(String(u"The object is null."));
  py_ref method = py_ref::steal(PyObject_GetAttrString(object, name));
  if (!method || !PyCallable_Check(method.get())) {
    // Clears the lookup's exception so none stays pending when the attribute is missing or not
    // callable.
    clear_python_error();
    return Error(String(u"The method is missing: {}, target object: {}.").arg(String::fromUTF8(name), proxy));
  }
  // Items are stored one by one; if a conversion fails, dropping the tuple releases the items
  // already stored.
  py_ref tuple = py_ref::steal(PyTuple_New(static_cast<Py_ssize_t>(arguments.size())));
  if (!tuple) return fetch_python_error_or(String(u"Unable to call the method."));
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    PyObject* converted = to_python(arguments[i]);
    if (!converted) {
      return fetch_python_error_or(String(u"Unable to convert an argument: {}.").arg(arguments[i]));
    }
    // PyTuple_SET_ITEM steals the reference, so converted needs no release of its own.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), converted);
  }
  py_ref result = py_ref::steal(PyObject_Call(method.get(), tuple.get(), nullptr));
  if (!result) return fetch_python_error_or(String(u"The method {} failed.").arg(String::fromUTF8(name)));
  return from_python(result.get());
}

Any none_unless_error(const Any& result) {
  Any forced = force(result);
  if (Error::cast(forced)) return forced;
  return {};
}

Any python_length(const Any& proxy) {
  Any length = force(call_python_method(proxy, "__len__"));
  // Any other answer, such as an int that is not converted to an Integer, reads as length 0.
  if (Error::cast(length) || Integer::cast(length)) return length;
  return Integer(0);
}

}  // namespace vesk::python
