// The wrappers' part in Python's cycle collector. A wrapper reports the
// Python objects its host value holds through proxies, so that a cycle
// Python object -> wrapper -> host container -> proxy -> the same Python
// object can be collected. The collector takes every reported reference
// for one the cycle owns, so only host values no one else holds are
// followed: the payload, and each nested container or proxy, must have a
// host reference count of one. A value the host holds elsewhere keeps its
// Python objects alive and is not looked into.
#include "proxy/python_proxy.hpp"
#include "wrapper/bound_methods.hpp"
#include "wrapper/slots.hpp"
#include "wrapper/vesk_object.hpp"
#include "wrapper/wrapper_identity.hpp"

namespace vesk::python {
namespace {

// Host values nest only as deep as the program built them; the limit
// keeps a pathological chain from exhausting the stack inside the
// collector (deeper values are simply not followed).
constexpr int k_max_depth = 64;

struct visit_state {
  visitproc visit;
  void* arg;
  int depth;
};

int visit_owned(const object_value* value, void* context) {
  auto& state = *static_cast<visit_state*>(context);
  if (!value || value->use_count() != 1) return 0;
  if (PyObject* object = proxy_owned_pyobject(value)) return state.visit(object, state.arg);
  if (state.depth >= k_max_depth) return 0;
  ++state.depth;
  const int result = value->visit_children(visit_owned, context);
  --state.depth;
  return result;
}

}  // namespace

bool may_hold_python_objects(const Any& value) noexcept {
  switch (value.type()) {
    case ObjectType::List:
    case ObjectType::Tuple:
    case ObjectType::HashMap:
    case ObjectType::HashSet:
    case ObjectType::Object:
      return true;
    case ObjectType::Function:
      // Bound functions hold the values bound to them (a method's instance),
      // value functions the value they answer.
      return value.as<object_value_bound_function>() || value.as<object_value_function_value>();
    default:
      return false;
  }
}

int visit_host_value(const Any& value, visitproc visit, void* arg) {
  visit_state state{visit, arg, 0};
  return visit_owned(value.get(), &state);
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* object = reinterpret_cast<vesk_object*>(self);
  if (is_light_method(object)) {
    if (const int result = traverse_light_method(object, visit, arg)) return result;
  }
  const Any* payload = object->payload;
  if (!payload) return 0;
  return visit_host_value(*payload, visit, arg);
}

int wrapper_clear(PyObject* self) {
  auto* object = reinterpret_cast<vesk_object*>(self);
  if (is_light_method(object)) clear_light_method(object);
  Any* payload = object->payload;
  if (!payload) return 0;
  // The emptied wrapper no longer stands for its object, whose address may
  // come to another.
  forget_wrapper(payload->get(), self);
  // Dropping the value releases the proxies it held (and may run host
  // finalisers, which may enter Python); the wrapper then holds None.
  Any().swap(*payload);
  return 0;
}

}  // namespace vesk::python
