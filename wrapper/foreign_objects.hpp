// Objects of another interpreter in this one. Immutable values (tuples,
// slices, complex numbers, Ellipsis, and tuples of them) are copied; any
// other object becomes a wrapper of its host proxy whose slots run the
// operation in the object's own interpreter, so that it answers as the
// object itself would.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>

#include "vesk/vesk.hpp"

namespace vesk::python {

namespace crossing {
struct value_table;
}

// One value on its way from one interpreter to another: read with the
// lock of the first, made with the lock of the second. Tuples, slices,
// complex numbers, Ellipsis and ints of any size are copied, exceptions
// stay values, other objects arrive as wrappers of their proxies.
class crossing_value {
 public:
  crossing_value();
  ~crossing_value();
  crossing_value(crossing_value&&) noexcept;
  crossing_value& operator=(crossing_value&&) noexcept;
  crossing_value(const crossing_value&) = delete;
  crossing_value& operator=(const crossing_value&) = delete;

  // None, or the Error of a part that converts to no host value.
  Any read(PyObject* object);
  // The value here: a new reference, or null with an exception set.
  PyObject* make() const;

 private:
  std::unique_ptr<crossing::value_table> table_;
};

// The object read to cross, or none with the failure raised here.
std::optional<crossing_value> read_crossing(PyObject* object);

// The proxy's object, of another interpreter, as a new reference here, or
// null with an exception set. Needs this interpreter's lock.
PyObject* foreign_proxy_to_python(const Any& proxy);

// Whether the object, of the interpreter whose lock the caller holds,
// reaches another as a copy.
bool crosses_as_copy(PyObject* object) noexcept;

// Installs the forwarding slots on a wrapper type for another interpreter's
// objects; `callable` adds the call slot, `iterator` the next slot.
void install_foreign_slots(PyTypeObject* type, bool callable, bool iterator);

}  // namespace vesk::python
