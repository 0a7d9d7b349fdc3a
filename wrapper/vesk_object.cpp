#include "wrapper/vesk_object.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"
#include "entry/interpreter_state.hpp"
#include "wrapper/bound_methods.hpp"
#include "wrapper/foreign_objects.hpp"
#include "wrapper/mapping_methods.hpp"
#include "wrapper/slots.hpp"
#include "wrapper/wrapper_identity.hpp"

namespace vesk::python {
namespace {

// The one name string of every shared wrapper type; is_vesk_object compares
// type names with it by address.
constexpr const char* k_wrapper_name = ">VeskObject";
constexpr const char* k_wrapper_doc = "Wrapper around of a Vesk object";
constexpr char k_empty_text[] = "";

// Texts handed to type objects live as long as the types: never freed.
const char* lasting_copy(const String& text) {
  if (text.isEmpty()) return k_empty_text;
  const std::string utf8 = text.toUTF8();
  char* copy = static_cast<char*>(std::malloc(utf8.size() + 1));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, utf8.c_str(), utf8.size() + 1);
  return copy;
}

PyTypeObject* new_type_object(Py_ssize_t refcount) {
  auto* type = static_cast<PyTypeObject*>(std::calloc(1, sizeof(PyTypeObject)));
  if (!type) throw std::bad_alloc();
  Py_SET_TYPE(type, &PyType_Type);
  Py_SET_REFCNT(type, refcount);
  type->tp_basicsize = sizeof(vesk_object);
  type->tp_itemsize = 0;
  type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  type->tp_dealloc = wrapper_dealloc;
  type->tp_traverse = wrapper_traverse;
  type->tp_clear = wrapper_clear;
  type->tp_free = PyObject_GC_Del;
  install_common_slots(type);
  return type;
}

// class_base_type is the base of the class wrapper types: it has no call,
// iteration or next slot, which a class type gets only when its host class
// implements the matching interface (a base's slots would be inherited).
enum fixed_type {
  generic_type,
  plain_type,
  sequence_type,
  mapping_type,
  mapping_sequence_type,
  class_base_type,
  // Objects of other interpreters: plain, callable, iterator, both.
  foreign_type,
  foreign_callable_type,
  foreign_iterator_type,
  foreign_callable_iterator_type,
  fixed_type_count
};

// Wrapper types of module-reachable classes, by class object. The cache
// does not keep classes alive; each entry holds a weak reference to its
// class instead, whose anchor no later object can share: a class made at
// the address of a dead one has another anchor and so gets its own type.
struct class_type_entry {
  WeakReference origin;
  const weak_anchor* anchor;
  PyTypeObject* type;
};

struct class_type_cache {
  spinlock lock;
  std::unordered_map<const object_value*, class_type_entry> entries;
};

// The wrapper types of one interpreter. The main interpreter's live as
// long as the process; another's are left when it ends (its objects go
// with its memory), as types made this way cannot be freed one by one.
struct wrapper_types {
  PyTypeObject* fixed[fixed_type_count] = {};
  bool fixed_made = false;  // other interpreters: guarded by their lock
  bool registered = false;
  class_type_cache classes;
};

interpreter_local<wrapper_types> g_types;

PyTypeObject* make_fixed_type(fixed_type which) {
  PyTypeObject* type = new_type_object(2);
  type->tp_name = k_wrapper_name;
  type->tp_doc = k_wrapper_doc;
  switch (which) {
    case generic_type:
      install_call_slot(type);
      install_protocol_tables(type, 0);
      break;
    case plain_type:
      install_protocol_tables(type, 0);
      break;
    case sequence_type:
      install_protocol_tables(type, trait_sequence);
      break;
    case mapping_type:
      install_protocol_tables(type, trait_mapping);
      break;
    case mapping_sequence_type:
      install_protocol_tables(type, trait_mapping | trait_sequence);
      break;
    case class_base_type:
      install_protocol_tables(type, 0);
      type->tp_iter = nullptr;
      type->tp_iternext = nullptr;
      break;
    case foreign_type:
    case foreign_callable_type:
    case foreign_iterator_type:
    case foreign_callable_iterator_type: {
      const int variant = which - foreign_type;
      install_foreign_slots(type, (variant & 1) != 0, (variant & 2) != 0);
      break;
    }
    case fixed_type_count:
      break;
  }
  // Fails only for want of memory, at start-up; a type that is not ready
  // is never handed out.
  if (PyType_Ready(type) < 0) {
    PyErr_WriteUnraisable(nullptr);
    return nullptr;
  }
  return type;
}

// Null, with an exception set, when the type could not be made.
PyTypeObject* fixed(fixed_type which) {
  wrapper_types& types = g_types.get();
  if (!types.fixed[which]) prepare_wrapper_types();
  PyTypeObject* type = types.fixed[which];
  if (!type) PyErr_SetString(PyExc_RuntimeError, "The host value wrapper types are unavailable.");
  return type;
}

// Behind the method entries of class wrapper types, which are there for
// introspection: calls on instances find the host method first, and one
// taken from the type is told how to call it.
PyObject* method_placeholder(PyObject* self, PyObject* /*args*/) {
  PyErr_Format(PyExc_TypeError,
               "Methods of %s are called on the instance, as instance.method(arguments), not through the type.",
               Py_TYPE(self)->tp_name);
  return nullptr;
}

PyMethodDef* method_table_for(const Class_Generic& cls) {
  const method_table& methods = cls.definition().methods();
  if (methods.empty()) return nullptr;
  auto* table = static_cast<PyMethodDef*>(std::calloc(methods.size() + 1, sizeof(PyMethodDef)));
  if (!table) throw std::bad_alloc();
  std::size_t next = 0;
  for (const auto& [ident, entry] : methods) {
    if (ident.starts_with_underscore()) continue;
    auto function = I_Invokable_Generic::cast(entry.function);
    const String signature = function ? function->signature().toString(17) : String();
    table[next].ml_name = lasting_copy(ident.name());
    table[next].ml_meth = method_placeholder;
    table[next].ml_flags = METH_VARARGS;
    table[next].ml_doc = lasting_copy(String(signature.str() + u"\n\n-"));
    ++next;
  }
  return table;
}

PyGetSetDef* property_table_for(const Class_Generic& cls) {
  const property_table& properties = cls.properties();
  if (properties.empty()) return nullptr;
  auto* table = static_cast<PyGetSetDef*>(std::calloc(properties.size() + 1, sizeof(PyGetSetDef)));
  if (!table) throw std::bad_alloc();
  std::size_t next = 0;
  for (const auto& [ident, entry] : properties) {
    if (ident.starts_with_underscore()) continue;
    auto property = Property::cast(entry.property);
    const char* name = lasting_copy(ident.name());
    table[next].name = name;
    table[next].get = class_property_getter;
    table[next].set = property && !property->setter().is_none() ? class_property_setter : nullptr;
    table[next].doc = property ? lasting_copy(property->doc()) : k_empty_text;
    table[next].closure = const_cast<char*>(name);
    ++next;
  }
  return table;
}

PyTypeObject* make_class_type(const Class_Generic& cls) {
  PyTypeObject* type = new_type_object(1);
  type->tp_name = lasting_copy(String(u"vesk~" + cls.qualname().replace(u".", u"`").str()));
  type->tp_doc = lasting_copy(cls.definition().doc());
  type->tp_base = fixed(class_base_type);
  const std::uint64_t traits = cls.traits();
  std::uint64_t tables = 0;
  if (traits & (trait_mapping | trait_keyed)) tables |= trait_keyed;
  if (traits & trait_sequence) tables |= trait_sequence;
  install_protocol_tables(type, tables, /*numbers=*/false);
  // Python asks a type for these slots (callable(), the Iterator ABC): only
  // what the host class implements is offered. Class objects are callable.
  const bool iterator = I_Iterator_Generic::getClass().isAncestor(cls);
  if (!iterator) type->tp_iternext = nullptr;
  if (!iterator && !I_Iterable_Generic::getClass().isAncestor(cls)) type->tp_iter = nullptr;
  if ((traits & trait_callable) || I_Invokable_Generic::getClass().isAncestor(cls) ||
      cls.same(Class_Generic::getClass())) {
    install_call_slot(type);
  }
  type->tp_methods = method_table_for(cls);
  type->tp_getset = property_table_for(cls);
  if (!type->tp_base) return nullptr;
  // A type that is not ready is not used; its memory stays, as it may be
  // partly linked into the base.
  if (PyType_Ready(type) < 0) return nullptr;
  Py_INCREF(type);
  if (I_Map_Generic::getClass().isAncestor(cls)) register_as_mapping(type);
  return type;
}

class_type_cache& class_types() { return g_types.get().classes; }

PyTypeObject* cached_class_type(const Class_Generic& cls, const weak_anchor* anchor) {
  class_type_cache& cache = class_types();
  std::lock_guard guard(cache.lock);
  auto found = cache.entries.find(cls.get());
  return found != cache.entries.end() && found->second.anchor == anchor ? found->second.type : nullptr;
}

bool is_module_reachable(const Class_Generic& cls) {
  static const Class_Generic module_class = Module::getClass();
  if (!cls.declaring_context().is_none()) return true;
  if (cls.hasOrigin() && !cls.origin().declaring_context().is_none()) return true;
  return module_class.isAncestor(cls);
}

}  // namespace

void prepare_wrapper_types() {
  gil_guard gil;
  wrapper_types& types = g_types.get();
  if (current_interpreter_state()) {
    if (!types.fixed_made) {
      types.fixed_made = true;
      for (int which = 0; which < fixed_type_count; ++which) {
        types.fixed[which] = make_fixed_type(static_cast<fixed_type>(which));
      }
    }
  } else {
    static std::once_flag once;
    std::call_once(once, [&types] {
      for (int which = 0; which < fixed_type_count; ++which) {
        types.fixed[which] = make_fixed_type(static_cast<fixed_type>(which));
      }
    });
  }
  // Registering runs Python code, which may pass the interpreter lock to a
  // thread that then waits on the one-time guard: done after it, guarded
  // by the interpreter lock.
  if (!types.registered && types.fixed[mapping_type]) {
    types.registered = true;
    register_as_mapping(types.fixed[mapping_type]);
  }
}

bool is_vesk_object(PyObject* object) noexcept {
  if (!object) return false;
  const PyTypeObject* type = Py_TYPE(object);
  if (type->tp_name == k_wrapper_name) return true;
  return type->tp_base && type->tp_base->tp_name == k_wrapper_name;
}

const Any* vesk_object_payload(PyObject* object) noexcept {
  if (!is_vesk_object(object)) return nullptr;
  auto* wrapper = reinterpret_cast<vesk_object*>(object);
  if (!wrapper->payload && is_light_method(wrapper)) return light_method_payload(wrapper);
  return wrapper->payload;
}

const Any* vesk_object_payload_or_raise(PyObject* object) noexcept {
  const Any* payload = vesk_object_payload(object);
  if (!payload) PyErr_SetString(PyExc_TypeError, "The object holds no host value.");
  return payload;
}

PyTypeObject* type_for_class(const Class_Generic& cls) {
  if (!is_module_reachable(cls)) {
    const std::uint64_t traits = cls.traits();
    if (traits & trait_callable) return fixed(generic_type);
    const bool mapping = traits & trait_mapping;
    const bool sequence = traits & trait_sequence;
    if (mapping && sequence) return fixed(mapping_sequence_type);
    if (mapping) return fixed(mapping_type);
    if (sequence) return fixed(sequence_type);
    return fixed(plain_type);
  }
  const weak_anchor* anchor = cls.get()->anchor();
  if (PyTypeObject* known = cached_class_type(cls, anchor)) return known;
  // Built outside the cache's lock: readying a type may run Python code.
  PyTypeObject* made = make_class_type(cls);
  if (!made) return nullptr;
  WeakReference origin(cls);  // made outside the lock: it allocates
  class_type_cache& cache = class_types();
  std::lock_guard guard(cache.lock);
  auto [position, inserted] = cache.entries.try_emplace(cls.get(), class_type_entry{origin, anchor, made});
  if (!inserted) {
    if (position->second.anchor == anchor) return position->second.type;  // a racing thread was first
    // The entry of a dead class that had this address. Its weak reference
    // is dropped after the lock (swapped into `origin`).
    std::swap(position->second.origin, origin);
    position->second.anchor = anchor;
    position->second.type = made;
  }
  return made;
}

namespace {

PyObject* make_wrapper(const Any& value, PyTypeObject* type) {
  auto* object = PyObject_GC_New(vesk_object, type);
  if (!object) return nullptr;
  object->vectorcall = wrapper_vectorcall;
  object->payload = new (std::nothrow) Any(value);
  if (!object->payload) {
    PyObject_GC_Del(object);
    return PyErr_NoMemory();
  }
  py_ref made = py_ref::steal(reinterpret_cast<PyObject*>(object));
  // Making the type or the object may have run Python code, and so let
  // another thread wrap the same value first: its wrapper wins.
  if (PyObject* known = live_wrapper(value.get())) return known;
  try {
    remember_wrapper(value.get(), made.get());
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  // Values that cannot reach Python objects (functions, classes, ...) stay
  // untracked: the collector never visits them.
  if (may_hold_python_objects(value)) PyObject_GC_Track(made.get());
  return made.release();
}

}  // namespace

PyObject* wrap_host_value(const Any& value) {
  gil_guard gil;
  if (PyObject* known = live_wrapper(value.get())) return known;
  PyTypeObject* type = type_for_class(raw_class_of(value));
  if (!type) return nullptr;
  return make_wrapper(value, type);
}

PyObject* wrap_foreign_value(const Any& proxy, bool callable, bool iterator) {
  PyTypeObject* type = fixed(static_cast<fixed_type>(foreign_type + (callable ? 1 : 0) + (iterator ? 2 : 0)));
  if (!type) return nullptr;
  return make_wrapper(proxy, type);
}

}  // namespace vesk::python
