#include "wrapper/wrapper_identity.hpp"

#include <unordered_map>

#include "entry/interpreter_state.hpp"
#include "wrapper/vesk_object.hpp"

namespace vesk::python {
namespace {

// Guarded by the interpreter lock: nothing here runs Python code, so no
// other thread can take the lock in the middle of a look-up or change.
// Never destroyed, as wrappers may die during the process's exit.
interpreter_local<std::unordered_map<const object_value*, PyObject*>> g_wrappers;

std::unordered_map<const object_value*, PyObject*>& record() { return g_wrappers.get(); }

// A wrapper counts while it still holds the very object: a wrapper whose
// value was dropped early (by a collection clearing it) no longer keeps the
// object alive, and another object may come to have its address.
bool holds(PyObject* wrapper, const object_value* object) noexcept {
  const Any* payload = vesk_object_payload(wrapper);
  return payload && payload->get() == object && Py_REFCNT(wrapper) > 0;
}

}  // namespace

PyObject* live_wrapper(const object_value* object) noexcept {
  if (!object) return nullptr;
  auto& wrappers = record();
  auto found = wrappers.find(object);
  if (found == wrappers.end() || !holds(found->second, object)) return nullptr;
  return Py_NewRef(found->second);
}

void remember_wrapper(const object_value* object, PyObject* wrapper) {
  if (object) record().insert_or_assign(object, wrapper);
}

void forget_wrapper(const object_value* object, PyObject* wrapper) noexcept {
  auto& wrappers = record();
  auto found = wrappers.find(object);
  if (found != wrappers.end() && found->second == wrapper) wrappers.erase(found);
}

std::size_t recorded_wrapper_count() noexcept { return record().size(); }

}  // namespace vesk::python
