// Attribute names as host identifiers. A name that no host member has is
// not interned by the host: it gets an identifier of its own for the one
// lookup, so names Python code makes up are not kept for the process's
// life. Names that Python keeps for the life of the process (immortal
// interned strings: the names in code) and that the host knows are
// remembered by address, so a repeated lookup costs no text conversion.
#pragma once

#include <Python.h>

#include <optional>

#include "vesk/ident_lookup.hpp"
#include "vesk/vesk.hpp"

namespace vesk::python {

struct attribute_name {
  const detail::ident_data* ident;
  const char* utf8;  // valid while the name object lives
  Py_ssize_t size;
  unlisted_ident unlisted;  // owns `ident` when the host has no such name

  method_ident_untyped method() const noexcept { return method_ident_untyped::from_interned(ident); }
  property_ident_untyped property() const noexcept { return property_ident_untyped::from_interned(ident); }
  field_ident_untyped field() const noexcept { return field_ident_untyped::from_interned(ident); }
  // Names Python keeps to itself (Python's own and private ones).
  bool is_private() const noexcept { return size > 0 && utf8[0] == '_'; }
};

// Names that live as long as the process: their address identifies them.
inline bool is_lasting_name(PyObject* name) noexcept {
  return PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name) && _Py_IsImmortal(name);
}

// Needs the interpreter lock (which also guards the cache). Null on an
// encoding failure, with the Python exception set.
std::optional<attribute_name> attribute_name_of(PyObject* name);

// True for a name beginning with "_"; -1 with the encoding error set.
int is_private_name(PyObject* name);

}  // namespace vesk::python
