#include "proxy/python_proxy.hpp"

#include <atomic>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bridge/py_ref.hpp"
#include "entry/class_definer.hpp"
#include "entry/deferred_release.hpp"
#include "entry/gil.hpp"
#include "entry/identifiers.hpp"
#include "entry/interpreter_state.hpp"
#include "entry/owner_entry.hpp"
#include "entry/python_activity.hpp"
#include "proxy/proxy_members.hpp"
#include "vesk/boxed.hpp"

namespace vesk::python {
namespace {

using boxed_pyobject = object_value_boxed<PyObject*>;

// Proxy instances keep their Python object beside the field as well, so
// that every Python operation reads it without a field lookup. Both are
// written once, by proxy_attach.
//
// Proxies hash and compare equal as their Python objects do, so that a
// Python object kept in a host map, set or list is found again through
// another proxy of it. A Python failure (an unhashable object, an __eq__
// that raises) fails the host's comparison under way with its exception.
class python_proxy_instance final : public object_value_instance {
 public:
  using object_value_instance::object_value_instance;
  std::uint64_t hash_value() const noexcept override;
  bool equals(const object_value& other) const noexcept override;

  std::atomic<PyObject*> object{nullptr};
  // The id of the interpreter the object belongs to (0: the main one).
  std::atomic<std::int64_t> owner{0};
};

// Reports the raised Python exception to the host's comparison under way.
void fail_with_python_exception() noexcept {
  try {
    fail_comparison(take_python_failure());
  } catch (...) {
    clear_python_error();  // out of memory: the answer stands, no exception is left
  }
}

std::uint64_t python_proxy_instance::hash_value() const noexcept {
  PyObject* held = object.load(std::memory_order_acquire);
  if (!held) return object_value_instance::hash_value();
  const owner_entry gil(owner.load(std::memory_order_relaxed));
  if (!gil.entered()) return object_value_instance::hash_value();
  Py_hash_t hash = -1;
  {
    const comparison_pause pause;  // __hash__ may compare host values of its own
    hash = PyObject_Hash(held);
  }
  if (hash == -1) fail_with_python_exception();
  return static_cast<std::uint64_t>(hash);
}

bool python_proxy_instance::equals(const object_value& other) const noexcept {
  if (this == &other) return true;
  if (typeid(other) != typeid(python_proxy_instance)) return false;
  PyObject* a = object.load(std::memory_order_acquire);
  PyObject* b = static_cast<const python_proxy_instance&>(other).object.load(std::memory_order_acquire);
  if (!a || !b) return false;
  if (a == b) return true;
  // Objects of two interpreters are never equal.
  const std::int64_t where = owner.load(std::memory_order_relaxed);
  if (where != static_cast<const python_proxy_instance&>(other).owner.load(std::memory_order_relaxed)) return false;
  const owner_entry gil(where);
  if (!gil.entered()) return false;
  int equal = 0;
  {
    const comparison_pause pause;
    equal = PyObject_RichCompareBool(a, b, Py_EQ);
  }
  if (equal < 0) fail_with_python_exception();
  return equal == 1;
}

// The proxies of other interpreters' objects than the main one's, by
// interpreter. Closing an interpreter lets go of their objects first, so
// that its collector frees cycles that run through other interpreters (an
// object held by another interpreter's object through a proxy is never
// garbage to its own collector). A host lock, never held while waiting
// for an interpreter lock.
struct foreign_proxy_registry {
  std::mutex lock;
  std::unordered_map<std::int64_t, std::unordered_set<python_proxy_instance*>> by_owner;
};

foreign_proxy_registry& foreign_proxies() {
  static auto* registry = new foreign_proxy_registry();  // proxies may die while the process exits
  return *registry;
}

Any allocate_proxy(const Class_Generic& cls) { return Any(Any::fresh, new python_proxy_instance(cls)); }

python_proxy_instance* proxy_instance_of(const Any& value) {
  const object_value* raw = value.get();
  if (!raw || typeid(*raw) != typeid(python_proxy_instance)) return nullptr;
  return const_cast<python_proxy_instance*>(static_cast<const python_proxy_instance*>(raw));
}

// Never waits for the interpreter lock: the host may destroy a proxy on a
// thread that holds a host lock some Python thread is waiting for.
void release_python_object(const Any& proxy) {
  if (python_proxy_instance* instance = proxy_instance_of(proxy)) {
    const std::int64_t owner = instance->owner.load(std::memory_order_acquire);
    if (owner == 0) [[likely]] {
      release_reference_in(owner, instance->object.load(std::memory_order_acquire));
      return;
    }
    {
      foreign_proxy_registry& registry = foreign_proxies();
      const std::lock_guard guard(registry.lock);
      if (auto found = registry.by_owner.find(owner); found != registry.by_owner.end()) found->second.erase(instance);
    }
    // Closing the interpreter may have taken the object already.
    release_reference_in(owner, instance->object.exchange(nullptr, std::memory_order_acq_rel));
    return;
  }
  release_reference(proxy_pyobject(proxy));
}

Any build_python_proxy_class() {
  class_builder_base builder("PythonProxy");
  builder.add_entry(entry_bases, I_RuntimeOnly::getClass())
      .add_entry(entry_doc, "Proxy wrapper around of 'PyObject'.")
      .add_entry(entry_field,
                 field_builder("$_pyobj", Type::option(boxed_pyobject::boxed_type()), "The Python object."))
      .add_entry(entry_finaliser, finaliser(release_python_object))
      .allocator(allocate_proxy)
      .traits(trait_protocol_after_tables);
  add_python_proxy_members(builder);
  return builder.defclass_impl();
}

}  // namespace

Class_Generic python_proxy_class() {
  static class_definer definer("PythonProxy", build_python_proxy_class);
  return definer.get();
}

bool is_python_proxy(const Any& value) {
  if (value.type() != ObjectType::Object) return false;
  if (proxy_instance_of(value)) return true;
  return python_proxy_class().isAncestor(raw_class_of(value));
}

PyObject* proxy_pyobject(const Any& proxy) {
  if (const python_proxy_instance* instance = proxy_instance_of(proxy)) {
    // Another interpreter's object is never used here.
    if (instance->owner.load(std::memory_order_relaxed) != current_interpreter_id()) [[unlikely]]
      return nullptr;
    return instance->object.load(std::memory_order_acquire);
  }
  Any field = force(proxy.fieldValue(field_pyobj));
  return boxed_pyobject::unbox(field).value_or(nullptr);
}

std::int64_t proxy_owner(const Any& proxy) noexcept {
  const python_proxy_instance* instance = proxy_instance_of(proxy);
  return instance ? instance->owner.load(std::memory_order_relaxed) : current_interpreter_id();
}

PyObject* proxy_held_object(const Any& proxy) noexcept {
  const python_proxy_instance* instance = proxy_instance_of(proxy);
  return instance ? instance->object.load(std::memory_order_acquire) : nullptr;
}

Error closed_owner_error() { return Error(String(closed_owner_message)); }

bool proxy_is_foreign(const Any& proxy) noexcept {
  const python_proxy_instance* instance = proxy_instance_of(proxy);
  return instance && instance->owner.load(std::memory_order_relaxed) != current_interpreter_id();
}

PyObject* proxy_owned_pyobject(const object_value* value) noexcept {
  if (!value || typeid(*value) != typeid(python_proxy_instance)) return nullptr;
  if (static_cast<const python_proxy_instance*>(value)->owner.load(std::memory_order_relaxed) !=
      current_interpreter_id()) [[unlikely]]
    return nullptr;
  return static_cast<const python_proxy_instance*>(value)->object.load(std::memory_order_acquire);
}

void proxy_attach(const Any& proxy, PyObject* object) {
  py_ref reference = py_ref::borrow(object);
  if (Error::cast(proxy.setFieldValue(field_pyobj, Any(new boxed_pyobject(object))))) return;
  if (python_proxy_instance* instance = proxy_instance_of(proxy)) {
    const std::int64_t owner = current_interpreter_id();
    instance->owner.store(owner, std::memory_order_relaxed);
    instance->object.store(object, std::memory_order_release);
    if (owner != 0) [[unlikely]] {
      foreign_proxy_registry& registry = foreign_proxies();
      const std::lock_guard guard(registry.lock);
      registry.by_owner[owner].insert(instance);
    }
  }
  // The proxy's finaliser releases it from now on.
  [[maybe_unused]] PyObject* kept = reference.release();
}

Any make_proxy(const Class_Generic& cls, PyObject* object) {
  Any proxy = cls.allocateInstance();
  if (Error::cast(proxy)) return proxy;
  proxy_attach(proxy, object);
  return proxy;
}

}  // namespace vesk::python

namespace vesk::python {

void release_proxied_objects(std::int64_t owner) {
  std::vector<PyObject*> held;
  {
    foreign_proxy_registry& registry = foreign_proxies();
    const std::lock_guard guard(registry.lock);
    auto found = registry.by_owner.find(owner);
    if (found == registry.by_owner.end()) return;
    for (python_proxy_instance* instance : found->second) {
      if (PyObject* object = instance->object.exchange(nullptr, std::memory_order_acq_rel)) held.push_back(object);
    }
    registry.by_owner.erase(found);
  }
  // Outside the host lock: releasing runs __del__ methods.
  for (PyObject* object : held) Py_DECREF(object);
}

}  // namespace vesk::python
