#include "wrapper/bound_methods.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/interpreter_state.hpp"
#include "entry/python_activity.hpp"
#include "wrapper/attribute_names.hpp"
#include "wrapper/shielded.hpp"
#include "wrapper/slots.hpp"
#include "wrapper/unboxed_arguments.hpp"

namespace vesk::python {
namespace {

constexpr std::size_t max_parameters = 6;

// One resolved (class, name) pair, as the property cache keeps them. An
// entry is used for a lookup only while no class has changed since it was
// made; light methods made from it check its stamp before they use its
// binding, since the entry may be refilled while they live.
struct method_entry {
  const object_value* cls = nullptr;
  PyObject* name = nullptr;
  std::uint64_t generation = 0;
  std::uint64_t stamp = 0;
  // Null when the general lookup must answer: members answered at run
  // time, Python's own names, properties, independent or non-native
  // methods. No share: the class tables own it while the entry is current,
  // and the entry holds no host value, so that it keeps nothing alive.
  const object_value* function = nullptr;
  PyTypeObject* type = nullptr;
  // Calls are bound here: a fixed parameter list of at most max_parameters
  // after the instance, with names kept as interned Python texts. Defaults
  // are read from the function's signature, for its trailing parameters.
  bool binds = false;
  std::size_t count = 0;
  std::array<PyObject*, max_parameters> names{};
  std::size_t first_default = 0;
};

constexpr unsigned slot_bits = 8;
constexpr int kept_limit = 16;

// Guarded by the interpreter lock. The main interpreter's is never freed,
// as light methods may still read it while the process ends.
struct method_state {
  method_state() = default;
  method_state(const method_state&) = delete;
  method_state& operator=(const method_state&) = delete;
  ~method_state();

  std::array<method_entry, std::size_t{1} << slot_bits> entries{};
  std::uint64_t last_stamp = 0;
  // A light method lives for one call as a rule (`obj.method(...)`): a few
  // freed ones are kept for the next, sparing the allocator and the
  // collector's count. Only objects of the common wrapper size are kept.
  std::array<PyObject*, kept_limit> kept{};
  int kept_count = 0;
};

interpreter_local<method_state> g_methods;

method_state& methods() { return g_methods.get(); }

bool keeps_fit(const PyTypeObject* type) noexcept { return type->tp_basicsize == sizeof(vesk_object); }

std::size_t slot_of(const object_value* cls, PyObject* name) noexcept {
  const auto mixed = (reinterpret_cast<std::uintptr_t>(cls) ^ (reinterpret_cast<std::uintptr_t>(name) >> 3)) *
                     std::uint64_t{0x9E3779B97F4A7C15};
  return static_cast<std::size_t>(mixed >> (64 - slot_bits));
}

struct light_method {
  vesk_object base;  // payload null until something needs the host bound function
  PyObject* instance;  // the instance's wrapper
  Any function;        // the class's function, taking the instance first
  std::size_t slot;
  std::uint64_t stamp;
};

light_method* as_light(PyObject* object) noexcept { return reinterpret_cast<light_method*>(object); }

// Parameter names and defaults as a call by keywords binds them: those of
// the bound signature, as the general path reads them.
void prepare_binding(method_entry& entry, const object_value_function& function) {
  if (function.variadic()) return;
  const Signature bound = function.signature().dropFront(1);
  const std::vector<Parameter>& parameters = bound.parameters();
  if (parameters.size() > max_parameters || function.signature().parameterCount() != parameters.size() + 1) return;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const std::string text = parameters[i].name().toUTF8();
    PyObject* interned = PyUnicode_InternFromString(text.c_str());
    if (!interned) {
      clear_python_error();
      return;
    }
    entry.names[i] = interned;  // immortal once interned
  }
  entry.count = parameters.size();
  entry.first_default = parameters.size() - std::min(bound.defaults().size(), parameters.size());
  entry.binds = true;
}

// Making the wrapper type may run Python code, which may look methods up
// and so refill any entry: the entry is made aside and stored whole.
method_entry resolve(const Class_Generic& cls, PyObject* name, std::uint64_t generation) {
  method_entry entry;
  entry.cls = cls.get();
  entry.name = name;
  entry.generation = generation;
  entry.stamp = ++methods().last_stamp;
  const auto attribute = attribute_name_of(name);
  if (!attribute) {
    clear_python_error();  // the general lookup raises it again
    return entry;
  }
  if (attribute->is_private() || attribute->size == 0) return entry;
  if (cls.definedMethod(ids::property_) || cls.definedMethod(ids::method_)) return entry;
  // Maps answer Python's keys(), values() and items() in the general lookup.
  if (I_Map_Generic::getClass().isAncestor(cls)) return entry;
  // A property of the name comes before the method.
  if (cls.definedProperty(attribute->property())) return entry;
  const auto method = cls.definedMethod(attribute->method());
  if (!method || method->type() != ObjectType::Function) return entry;
  const auto& function = static_cast<const object_value_function&>(*method->get());
  // Blocking methods give the interpreter lock up on the general path.
  if (function.independent() || function.blocking() || function.signature().parameterCount() == 0) return entry;
  PyTypeObject* type = type_for_class(raw_class_of(*method));
  if (!type) {
    clear_python_error();
    return entry;
  }
  entry.function = method->get();
  entry.type = type;
  prepare_binding(entry, function);
  return entry;
}

// The parameter a keyword names: by identity (names in code are interned)
// and then by text. -1 when none has it.
int parameter_of(const method_entry& entry, PyObject* keyword) noexcept {
  for (std::size_t i = 0; i < entry.count; ++i) {
    if (entry.names[i] == keyword) return static_cast<int>(i);
  }
  if (!PyUnicode_CheckExact(keyword)) return -1;
  for (std::size_t i = 0; i < entry.count; ++i) {
    if (PyUnicode_Compare(entry.names[i], keyword) == 0) return static_cast<int>(i);
  }
  return -1;
}

PyObject* method_vectorcall(PyObject* self, PyObject* const* arguments, std::size_t count_and_flags,
                            PyObject* keywords);

// The call as the general path makes it, on the host bound function.
PyObject* general_call(PyObject* self, PyObject* const* arguments, std::size_t count_and_flags, PyObject* keywords) {
  if (!light_method_payload(&as_light(self)->base)) return nullptr;
  return wrapper_vectorcall(self, arguments, count_and_flags, keywords);
}

// Defaults of the trailing parameters (after the instance), as the bound
// signature gives them.
const Any& default_of(const Signature& signature, std::size_t parameter) {
  const std::vector<Any>& defaults = signature.defaults();
  return defaults[defaults.size() - (signature.parameterCount() - 1 - parameter)];
}

// The bound call unboxed (see unboxed_arguments), the instance lent as the
// first argument: nothing when an argument needs the general path.
std::optional<PyObject*> call_unboxed_method(const object_value_function& function, const scalar_form& form,
                                             const Any& instance, const std::array<PyObject*, max_parameters>& given,
                                             const std::array<std::size_t, max_parameters>& keyword_slot,
                                             std::size_t positional, Py_ssize_t named, bool defaulted,
                                             PyObject* const* arguments) {
  if (function.blocking() || form.parameters[0] != scalar_kind::handle) return std::nullopt;
  unboxed_arguments values;
  // The light method holds the instance's wrapper, which holds the value.
  values.lend(0, instance);
  const std::size_t count = form.count - 1;
  if (defaulted) {
    const Signature signature = function.signature();
    for (std::size_t i = 0; i < count; ++i) {
      if (!given[i] && !values.read_host(i + 1, default_of(signature, i), form.parameters[i + 1])) {
        return std::nullopt;
      }
    }
  }
  bool handles = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (given[i] && !values.read(i + 1, given[i], form.parameters[i + 1])) return std::nullopt;
    handles = handles || (given[i] && form.parameters[i + 1] == scalar_kind::handle);
  }
  if (handles) {
    // In the general path's order: keywords first.
    for (Py_ssize_t k = 0; k < named; ++k) {
      const std::size_t slot = keyword_slot[static_cast<std::size_t>(k)];
      if (form.parameters[slot + 1] == scalar_kind::handle &&
          !values.convert_handle(slot + 1, arguments[positional + static_cast<std::size_t>(k)])) {
        return nullptr;
      }
    }
    for (std::size_t i = 0; i < positional; ++i) {
      if (form.parameters[i + 1] == scalar_kind::handle && !values.convert_handle(i + 1, arguments[i])) {
        return nullptr;
      }
    }
  }
  return run_unboxed(function, form, values);
}

// A call whose arguments bind without a fault: each parameter gets one
// value, by position, name or default. Anything else (a surplus, a name
// twice, an unknown or missing one) is left to the general path, which
// reports it.
PyObject* method_vectorcall(PyObject* self, PyObject* const* arguments, std::size_t count_and_flags,
                            PyObject* keywords) {
  light_method* method = as_light(self);
  const auto positional = static_cast<std::size_t>(PyVectorcall_NARGS(count_and_flags));
  const method_entry& entry = methods().entries[method->slot];
  if (entry.stamp != method->stamp || !entry.binds || positional > entry.count) {
    return general_call(self, arguments, count_and_flags, keywords);
  }
  const Py_ssize_t named = keywords ? PyTuple_GET_SIZE(keywords) : 0;
  if (static_cast<std::size_t>(named) > entry.count) return general_call(self, arguments, count_and_flags, keywords);
  const std::size_t count = entry.count;
  std::array<PyObject*, max_parameters> given{};
  std::array<std::size_t, max_parameters> keyword_slot{};
  for (std::size_t i = 0; i < positional; ++i) given[i] = arguments[i];
  for (Py_ssize_t k = 0; k < named; ++k) {
    const int index = parameter_of(entry, PyTuple_GET_ITEM(keywords, k));
    if (index < 0 || given[static_cast<std::size_t>(index)]) {
      return general_call(self, arguments, count_and_flags, keywords);
    }
    keyword_slot[static_cast<std::size_t>(k)] = static_cast<std::size_t>(index);
    given[static_cast<std::size_t>(index)] = arguments[positional + static_cast<std::size_t>(k)];
  }
  bool defaulted = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (given[i]) continue;
    if (i < entry.first_default) return general_call(self, arguments, count_and_flags, keywords);
    defaulted = true;
  }
  // The instance's wrapper, read in place: light methods are made of
  // wrappers. The collector may have let it go, as does making the host
  // bound function, which conversions below may do: held for the call.
  if (!method->instance) return general_call(self, arguments, count_and_flags, keywords);
  const py_ref holder = py_ref::borrow(method->instance);
  const Any* instance = reinterpret_cast<vesk_object*>(holder.get())->payload;
  if (!instance) return general_call(self, arguments, count_and_flags, keywords);
  const auto& function = static_cast<const object_value_function&>(*method->function.get());
  // The entry is not read past this point: conversions may run code that
  // changes classes, and with them the entry.
  return shielded<PyObject*>(nullptr, "a call", [&]() -> PyObject* {
    if (const scalar_form* form = function.scalar(); form && form->count == count + 1) {
      if (auto result = call_unboxed_method(function, *form, *instance, given, keyword_slot, positional, named,
                                            defaulted, arguments)) {
        return *result;
      }
    }
    std::array<Any, max_parameters + 1> all;
    all[0] = *instance;
    if (defaulted) {
      const Signature signature = function.signature();
      for (std::size_t i = 0; i < count; ++i) {
        if (!given[i]) all[i + 1] = default_of(signature, i);
      }
    }
    // Values are converted in the order the general path converts them:
    // keywords first.
    for (Py_ssize_t k = 0; k < named; ++k) {
      std::optional<Any> value = from_python_value(arguments[positional + static_cast<std::size_t>(k)]);
      if (!value) return nullptr;
      all[keyword_slot[static_cast<std::size_t>(k)] + 1] = std::move(*value);
    }
    for (std::size_t i = 0; i < positional; ++i) {
      std::optional<Any> value = from_python_value(arguments[i]);
      if (!value) return nullptr;
      all[i + 1] = std::move(*value);
    }
    return to_python_held(function.invoke(std::span<const Any>(all.data(), count + 1)));
  });
}

}  // namespace

std::optional<PyObject*> read_cached_method(PyObject* self, const object_value_instance& instance, PyObject* name,
                                            std::uint64_t generation) {
  // Members attached to the object come first.
  if (instance.may_have_own_properties()) return std::nullopt;
  const Class_Generic& cls = instance.instance_class();
  const std::size_t slot = slot_of(cls.get(), name);
  method_state& state = methods();
  method_entry& entry = state.entries[slot];
  if (entry.cls != cls.get() || entry.name != name || entry.generation != generation) {
    entry = resolve(cls, name, generation);
  }
  if (!entry.function) return std::nullopt;
  // Read once: allocating may run the collector, and with it Python code
  // that refills the entry.
  PyTypeObject* const type = entry.type;
  const std::uint64_t stamp = entry.stamp;
  const object_value* const function = entry.function;
  // The function a reused object held before; released once the object is
  // whole, since dropping a share may run code.
  Any previous;
  light_method* method = nullptr;
  if (state.kept_count > 0 && keeps_fit(type)) {
    // Untracked when kept, so its collector header is that of a new object.
    PyObject* kept = state.kept[static_cast<std::size_t>(--state.kept_count)];
    method = reinterpret_cast<light_method*>(PyObject_Init(kept, type));
    // A kept object still holds its last function: the same one costs no
    // new share.
    if (method->function.get() != function) previous = std::exchange(method->function, Any(function));
  } else {
    // A share taken first: the object may outlive the entry, and the
    // allocation may run code that changes the class tables.
    Any share(function);
    method = reinterpret_cast<light_method*>(
        PyUnstable_Object_GC_NewWithExtraData(type, sizeof(light_method) - sizeof(vesk_object)));
    if (!method) return nullptr;
    new (&method->function) Any(std::move(share));
  }
  method->base.payload = nullptr;
  method->base.vectorcall = method_vectorcall;
  method->instance = Py_NewRef(self);
  method->slot = slot;
  method->stamp = stamp;
  // It holds the instance's wrapper: a cycle through it must be seen.
  PyObject_GC_Track(method);
  return reinterpret_cast<PyObject*>(method);
}

bool is_light_method(const vesk_object* object) noexcept { return object->vectorcall == method_vectorcall; }

const Any* light_method_payload(vesk_object* object) noexcept {
  if (object->payload) return object->payload;
  auto* method = reinterpret_cast<light_method*>(object);
  const Any* instance = vesk_object_payload(method->instance);
  if (!instance) {
    PyErr_SetString(PyExc_TypeError, "The object holds no host value.");
    return nullptr;
  }
  try {
    auto function = I_Invokable_Generic::cast(method->function);
    object->payload = new Any(function->bindArgsImpl({*instance}));
  } catch (...) {
    PyErr_NoMemory();
    return nullptr;
  }
  // The bound function holds the instance now. Holding its wrapper as well
  // would give the instance two holders, and the collector follows only a
  // value with one: a cycle through the instance would never be collected.
  // Calls then take the general path. The instance is still held, so no
  // host finaliser runs here.
  Py_CLEAR(method->instance);
  return object->payload;
}

void release_light_method(vesk_object* object) noexcept {
  auto* method = reinterpret_cast<light_method*>(object);
  method->function.~Any();
  Py_CLEAR(method->instance);
}

int traverse_light_method(vesk_object* object, visitproc visit, void* arg) {
  auto* method = reinterpret_cast<light_method*>(object);
  Py_VISIT(method->instance);
  return visit_host_value(method->function, visit, arg);
}

void clear_light_method(vesk_object* object) noexcept { Py_CLEAR(reinterpret_cast<light_method*>(object)->instance); }

bool keep_light_method(PyObject* self) noexcept {
  auto* object = reinterpret_cast<vesk_object*>(self);
  method_state& state = methods();
  if (object->payload || state.kept_count == kept_limit || !keeps_fit(Py_TYPE(self))) return false;
  // Dropping the instance may run host finalisers and Python code, which may
  // take and drop methods themselves: whether there is room is known only
  // afterwards. A kept one keeps its share of the function, which the next
  // method of the same function uses.
  Py_CLEAR(reinterpret_cast<light_method*>(self)->instance);
  if (state.kept_count == kept_limit) {
    release_light_method(object);
    PyObject_GC_Del(self);
    return true;
  }
  state.kept[static_cast<std::size_t>(state.kept_count++)] = self;
  return true;
}

namespace {

method_state::~method_state() {
  while (kept_count > 0) {
    PyObject* object = kept[static_cast<std::size_t>(--kept_count)];
    release_light_method(reinterpret_cast<vesk_object*>(object));
    PyObject_GC_Del(object);
  }
}

}  // namespace

}  // namespace vesk::python
