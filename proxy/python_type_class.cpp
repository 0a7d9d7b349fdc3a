#include "proxy/python_type_class.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bridge/python_lookup.hpp"
#include "callable/function_python.hpp"
#include "entry/deferred_release.hpp"
#include "entry/gil.hpp"
#include "entry/python_activity.hpp"
#include "entry/thread_start.hpp"
#include "proxy/python_objects.hpp"

namespace vesk::python {
namespace {

// Builtin and standard types stand for the host's own value classes.
std::optional<Class_Generic> builtin_class_for(PyObject* object) {
  const auto* type = reinterpret_cast<PyTypeObject*>(object);
  if (type == &PyByteArray_Type || type == &PyBytes_Type || type == &PyMemoryView_Type) return ByteArray::getClass();
  if (type == &PyLong_Type) return Integer::getClass();
  if (type == &PyUnicode_Type) return String::getClass();
  if (type == &PyFloat_Type) return Float::getClass();
  if (type == &PyBool_Type) return Boolean::getClass();
  if (type == &PyType_Type) return Class_Generic::getClass();
  // A failed import of datetime or decimal leaves these lookups null; a
  // type of another name needs no import to be told apart.
  if (type_named(type, "date") && object == date_type()) return Date::getClass();
  if (type_named(type, "datetime") && object == datetime_type()) return DateTime::getClass();
  if (type_named(type, "time") && object == time_type()) return Time::getClass();
  if (type_named(type, "Decimal") && object == decimal_type()) return Decimal::getClass();
  return std::nullopt;
}

// The class made for each type, while it lives, and the types whose classes
// are being built. An entry does not keep its class: the class removes it
// when it dies, so a type that only Python still holds can go when Python
// lets it go. A class holds its type, so a live entry's key is never reused.
//
// One thread builds a type's class; another that asks for it meanwhile
// waits for that build (without the interpreter lock), unless waiting could
// never end: when the builder waits, through other builds, for the asking
// thread, or may be joining it (the builder started Python threads during
// the build and the asking thread began after the build did). That thread
// gets an Error instead, as imports report deadlocks. The mutex is held
// only for lookups and updates, never while Python runs.
struct build_claim {
  std::thread::id builder;
  std::uint64_t began;  // thread_clock_now() when the build began
  const std::atomic<std::uint64_t>* starts;  // the builder's thread starts
  std::uint64_t starts_before;
};

// Python threads this thread started, as the interpreter's audit events
// tell.
thread_local std::atomic<std::uint64_t> t_threads_started{0};

int note_thread_start(const char* event, PyObject* /*arguments*/, void* /*data*/) {
  const std::string_view name = event;
  if (name == "_thread.start_joinable_thread" || name == "_thread.start_new_thread") {
    t_threads_started.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

// Needs the interpreter lock.
void watch_thread_starts() {
  static const bool watching = [] {
    const bool added = PySys_AddAuditHook(note_thread_start, nullptr) == 0;
    clear_python_error();
    return added;
  }();
  (void)watching;
}

// A type and the interpreter its class is for. Static types (object,
// BaseException, ...) are shared by all interpreters, but a class keeps
// members, methods and the like of the interpreter that built it, so each
// interpreter has its own.
struct type_key {
  std::int64_t interpreter;
  PyObject* type;
  bool operator==(const type_key&) const = default;
};

struct type_key_hash {
  std::size_t operator()(const type_key& key) const noexcept {
    return std::hash<PyObject*>{}(key.type) ^ (std::hash<std::int64_t>{}(key.interpreter) * 0x9e3779b97f4a7c15ULL);
  }
};

struct type_registry {
  std::mutex mutex;
  std::condition_variable build_ended;
  std::unordered_map<type_key, const object_value_python_type*, type_key_hash> classes;
  std::unordered_map<type_key, build_claim, type_key_hash> building;
  // Who waits for whose build.
  std::unordered_map<std::thread::id, std::thread::id> waiting_for;
};

type_registry& registry() {
  static auto* made = new type_registry;
  return *made;
}

// Needs the registry's mutex.
std::optional<Class_Generic> live_class(type_registry& types, const type_key& type) {
  const auto found = types.classes.find(type);
  // A class whose last share went is on its way out; its destructor waits
  // for the mutex before the entry (and the memory) goes.
  if (found == types.classes.end() || !found->second->try_retain()) return std::nullopt;
  Class_Generic cls = found->second->self();
  found->second->release();
  return cls;
}

void forget_class(const type_key& type, const object_value_python_type* cls) noexcept {
  type_registry& types = registry();
  std::lock_guard guard(types.mutex);
  if (auto found = types.classes.find(type); found != types.classes.end() && found->second == cls) {
    types.classes.erase(found);
  }
}

// Whether `builder` waits, directly or through other builders, for `me`.
// Needs the registry's mutex.
bool waits_for(const type_registry& types, std::thread::id builder, std::thread::id me) {
  std::thread::id current = builder;
  for (std::size_t steps = 0; steps <= types.waiting_for.size(); ++steps) {
    if (current == me) return true;
    const auto next = types.waiting_for.find(current);
    if (next == types.waiting_for.end()) return false;
    current = next->second;
  }
  return true;
}

// Claims this thread holds.
thread_local int t_claims = 0;

// Ends this thread's claim on a type when its build ends, however it ends.
class claim_scope {
 public:
  explicit claim_scope(const type_key& type) : type_(type) {}
  ~claim_scope() {
    --t_claims;
    type_registry& types = registry();
    {
      std::lock_guard guard(types.mutex);
      types.building.erase(type_);
      if (made_) types.classes.insert_or_assign(type_, made_);
    }
    types.build_ended.notify_all();
  }
  claim_scope(const claim_scope&) = delete;
  claim_scope& operator=(const claim_scope&) = delete;
  void finished(const object_value_python_type* made) noexcept { made_ = made; }

 private:
  type_key type_;
  const object_value_python_type* made_ = nullptr;
};

// Types whose classes this thread is building: a type that refers to itself
// (or to a type that refers back) gets the class under construction.
thread_local std::vector<std::pair<type_key, const object_value_python_type*>> t_building;

class building_scope {
 public:
  building_scope(const type_key& type, const object_value_python_type* cls) { t_building.emplace_back(type, cls); }
  ~building_scope() { t_building.pop_back(); }
  building_scope(const building_scope&) = delete;
  building_scope& operator=(const building_scope&) = delete;
};

std::optional<Class_Generic> class_being_built(PyObject* type) {
  const type_key key{current_interpreter_id(), type};
  for (const auto& [building, cls] : t_building) {
    if (building == key) return cls->self();
  }
  return std::nullopt;
}

// The type's name without its module: "collections.OrderedDict" gives
// "OrderedDict".
String short_name(PyObject* type) {
  const std::string_view name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  const std::size_t dot = name.rfind('.');
  return String::fromUTF8(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

// The live class of the type, or one built now by this thread. Needs the
// interpreter lock, which it lets go while it waits for another thread's
// build.
Any obtain_class(PyObject* type) {
  type_registry& types = registry();
  const std::thread::id me = std::this_thread::get_id();
  const type_key key{current_interpreter_id(), type};
  {
    std::unique_lock guard(types.mutex);
    while (true) {
      if (auto found = live_class(types, key)) return *found;
      const auto claimed = types.building.find(key);
      if (claimed == types.building.end()) {
        types.building.emplace(key, build_claim{me, thread_clock_now(), &t_threads_started,
                                                 t_threads_started.load(std::memory_order_relaxed)});
        ++t_claims;
        break;
      }
      const build_claim claim = claimed->second;
      const bool builder_started_threads = claim.starts->load(std::memory_order_relaxed) != claim.starts_before;
      if (waits_for(types, claim.builder, me) || (builder_started_threads && this_thread_began_since(claim.began))) {
        return Error(String(u"The class {} is being built on another thread.").arg(short_name(type)));
      }
      types.waiting_for.insert_or_assign(me, claim.builder);
      guard.unlock();
      {
        const gil_release unlocked;
        std::unique_lock waiting(types.mutex);
        types.build_ended.wait(waiting, [&] { return !types.building.contains(key); });
      }
      guard.lock();
      types.waiting_for.erase(me);
    }
  }
  claim_scope claim(key);
  auto* made = new object_value_python_type(short_name(type), type);
  Class_Generic cls = made->self();
  {
    building_scope scope(key, made);
    populate_python_type_class(*made);
  }
  claim.finished(made);
  return cls;
}

// Builds nested in builds (a member whose annotation names a class that
// names another, ...) stop here, well before the native stack ends.
constexpr int max_build_depth = 200;

// The class of `type`, with those of its ancestors first: in reverse method
// resolution order each class comes after all its bases, so no build waits
// for another and an inheritance chain of any length takes no more native
// stack than one class does.
Any build_with_ancestors(PyObject* type) {
  // The order is a snapshot: building runs Python code, which may assign
  // __bases__ and replace the type's own tuple.
  py_ref mro = py_ref::borrow(reinterpret_cast<PyTypeObject*>(type)->tp_mro);
  // The cache does not keep classes: these do until the derived class holds
  // them as parents.
  std::vector<Class_Generic> ancestors;
  if (mro && PyTuple_Check(mro.get())) {
    for (Py_ssize_t i = PyTuple_GET_SIZE(mro.get()) - 1; i > 0; --i) {
      PyObject* ancestor = PyTuple_GET_ITEM(mro.get(), i);
      if (builtin_class_for(ancestor) || class_being_built(ancestor)) continue;
      // One that cannot be had now (another thread builds it and may be
      // joining this one) fails this build too: a class left without it
      // would be kept, and handed out, while held.
      Any built = obtain_class(ancestor);
      if (Error::cast(built)) return built;
      if (auto cls = Class_Generic::cast(built)) ancestors.push_back(*cls);
    }
  }
  return obtain_class(type);
}

thread_local int t_build_depth = 0;

struct depth_scope {
  depth_scope() noexcept { ++t_build_depth; }
  ~depth_scope() { --t_build_depth; }
  depth_scope(const depth_scope&) = delete;
  depth_scope& operator=(const depth_scope&) = delete;
};

}  // namespace

object_value_python_type::object_value_python_type(String name, py_borrowed type)
    : object_value_class(std::move(name)), type_(py_ref::borrow(type)), owner_(current_interpreter_id()) {
  // Calling the class calls the type; the FunctionPython keeps it alive too.
  Any constructor = function_python_from(type_.get());
  if (I_Invokable_Generic::cast(constructor)) set_constructor(std::move(constructor));
}

object_value_python_type::~object_value_python_type() {
  forget_class(type_key{owner_, type_.get()}, this);
  // Never waits for the interpreter lock: a class may die under a host lock.
  release_reference_in(owner_, type_.release());
}

Any class_from_python_type(PyObject* type) {
  if (!type || !PyType_Check(type)) return Error(String(u"Not a type."));
  if (auto builtin = builtin_class_for(type)) return *builtin;
  if (auto building = class_being_built(type)) return *building;
  {
    type_registry& types = registry();
    std::lock_guard guard(types.mutex);
    if (auto found = live_class(types, type_key{current_interpreter_id(), type})) return *found;
  }
  if (t_build_depth >= max_build_depth || native_stack_exhausted()) {
    const String message(u"Python classes nest too deeply to convert.");
    return Error(message, std::make_exception_ptr(recursion_error(message.toUTF8())));
  }
  watch_thread_starts();
  // Building runs Python code, which must not see (or clear) an exception
  // the caller has pending.
  PyObject* pending = PyErr_GetRaisedException();
  Any built;
  {
    const depth_scope depth;
    built = build_with_ancestors(type);
  }
  PyErr_SetRaisedException(pending);
  return built;
}

PyObject* builtin_python_type(const Class_Generic& cls) {
  const std::pair<Class_Generic, PyObject*> table[] = {
      {ByteArray::getClass(), reinterpret_cast<PyObject*>(&PyBytes_Type)},
      {Integer::getClass(), reinterpret_cast<PyObject*>(&PyLong_Type)},
      {String::getClass(), reinterpret_cast<PyObject*>(&PyUnicode_Type)},
      {Float::getClass(), reinterpret_cast<PyObject*>(&PyFloat_Type)},
      {Boolean::getClass(), reinterpret_cast<PyObject*>(&PyBool_Type)},
      {Class_Generic::getClass(), reinterpret_cast<PyObject*>(&PyType_Type)},
      {Date::getClass(), date_type()},
      {DateTime::getClass(), datetime_type()},
      {Time::getClass(), time_type()},
      {Decimal::getClass(), decimal_type()},
  };
  for (const auto& [host, python] : table) {
    if (host.same(cls)) return python;
  }
  return nullptr;
}

bool this_thread_builds_python_classes() noexcept { return t_claims > 0; }

Any python_type_to_host(PyObject* type) { return class_from_python_type(type); }

PyObject* python_type_of_class(const Class_Generic& cls) {
  if (const auto* python = cls.as<object_value_python_type>()) return python->python_type();
  return nullptr;
}

bool is_python_type_class(const Class_Generic& cls) { return cls.as<object_value_python_type>() != nullptr; }

}  // namespace vesk::python
