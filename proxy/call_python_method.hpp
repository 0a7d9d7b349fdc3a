// Calling a named Python method of a proxy's object with host arguments.
#pragma once

#include <initializer_list>
#include <span>

#include "vesk/vesk.hpp"

namespace vesk::python {

// The converted result of `name(*arguments)` on the proxy's Python object,
// or an Error: the Python exception it raised, "The object is null." for a
// proxy without object, "The method is missing: ..." when there is no such
// callable attribute. Takes the interpreter lock itself.
Any call_python_method(const Any& proxy, const char* name, std::span<const Any> arguments);

inline Any call_python_method(const Any& proxy, const char* name, std::initializer_list<Any> arguments = {}) {
  return call_python_method(proxy, name, std::span<const Any>(arguments.begin(), arguments.size()));
}

// The result's Error, or None: for operations whose Python result is dropped.
Any none_unless_error(const Any& result);

// The Python length as the host sees it: an Integer, the Error of the call,
// or 0 when __len__ answers something else.
Any python_length(const Any& proxy);

}  // namespace vesk::python
