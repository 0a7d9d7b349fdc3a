#include "proxy/python_type_class.hpp"

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bridge/python_lookup.hpp"
#include "callable/function_python.hpp"
#include "entry/deferred_release.hpp"
#include "entry/gil.hpp"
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
  // A failed import of datetime or decimal leaves these lookups null.
  if (PyObject* date = date_type(); date && object == date) return Date::getClass();
  if (PyObject* datetime = datetime_type(); datetime && object == datetime) return DateTime::getClass();
  if (PyObject* time = time_type(); time && object == time) return Time::getClass();
  if (PyObject* decimal = decimal_type(); decimal && object == decimal) return Decimal::getClass();
  return std::nullopt;
}

// The class made for each type, while it lives: an entry does not keep its
// class, and the class removes its entry when it dies, so a type that only
// Python still holds can go when Python lets it go. A class holds its type,
// so a live entry's key is never reused.
struct type_class_cache {
  spinlock lock;
  std::unordered_map<PyObject*, const object_value_python_type*> classes;
};

type_class_cache& type_classes() {
  static auto* cache = new type_class_cache;
  return *cache;
}

std::optional<Class_Generic> cached_class(PyObject* type) {
  type_class_cache& cache = type_classes();
  std::lock_guard guard(cache.lock);
  const auto found = cache.classes.find(type);
  // A class whose last share went is on its way out; the destructor waits
  // for this lock before the entry (and the memory) goes.
  if (found == cache.classes.end() || !found->second->try_retain()) return std::nullopt;
  Class_Generic cls = found->second->self();
  found->second->release();
  return cls;
}

void cache_class(PyObject* type, const object_value_python_type* cls) {
  type_class_cache& cache = type_classes();
  std::lock_guard guard(cache.lock);
  cache.classes.insert_or_assign(type, cls);
}

void forget_class(PyObject* type, const object_value_python_type* cls) noexcept {
  type_class_cache& cache = type_classes();
  std::lock_guard guard(cache.lock);
  if (auto found = cache.classes.find(type); found != cache.classes.end() && found->second == cls) {
    cache.classes.erase(found);
  }
}

// One thread builds classes at a time, so that no type ever gets two: the
// builder may run Python code that lets other threads in, and they wait
// here (without the interpreter lock) for it to finish. The building thread
// enters again for the classes a build reaches.
class builder_role {
 public:
  // Needs the interpreter lock, which it lets go while it waits.
  void enter() {
    const std::thread::id me = std::this_thread::get_id();
    {
      std::lock_guard guard(mutex_);
      if (owner_ == me) {
        ++depth_;
        return;
      }
    }
    gil_release unlocked;
    std::unique_lock guard(mutex_);
    free_.wait(guard, [this] { return depth_ == 0; });
    owner_ = me;
    depth_ = 1;
  }

  void leave() noexcept {
    std::lock_guard guard(mutex_);
    if (--depth_ == 0) {
      owner_ = std::thread::id();
      free_.notify_one();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  std::thread::id owner_;
  int depth_ = 0;
};

builder_role& builder() {
  static auto* role = new builder_role;
  return *role;
}

class builder_scope {
 public:
  builder_scope() { builder().enter(); }
  ~builder_scope() { builder().leave(); }
  builder_scope(const builder_scope&) = delete;
  builder_scope& operator=(const builder_scope&) = delete;
};

// Types whose classes this thread is building: a type that refers to itself
// (or to a type that refers back) gets the class under construction.
thread_local std::vector<std::pair<PyObject*, const object_value_python_type*>> t_building;

class building_scope {
 public:
  building_scope(PyObject* type, const object_value_python_type* cls) { t_building.emplace_back(type, cls); }
  ~building_scope() { t_building.pop_back(); }
  building_scope(const building_scope&) = delete;
  building_scope& operator=(const building_scope&) = delete;
};

std::optional<Class_Generic> class_being_built(PyObject* type) {
  for (const auto& [building, cls] : t_building) {
    if (building == type) return cls->self();
  }
  return std::nullopt;
}

// Builds nested in builds (a member whose annotation names a class that
// names another, ...) stop here, well before the native stack ends.
constexpr int max_build_depth = 200;

// The type's name without its module: "collections.OrderedDict" gives
// "OrderedDict".
String short_name(PyObject* type) {
  const std::string_view name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  const std::size_t dot = name.rfind('.');
  return String::fromUTF8(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

Class_Generic build_one(PyObject* type) {
  auto* made = new object_value_python_type(short_name(type), type);
  Class_Generic cls = made->self();
  {
    building_scope scope(type, made);
    populate_python_type_class(*made);
  }
  cache_class(type, made);
  return cls;
}

// The class of `type`, with those of its ancestors first: in reverse method
// resolution order each class comes after all its bases, so no build waits
// for another and an inheritance chain of any length takes no more native
// stack than one class does. Runs with the builder role.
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
      auto cached = cached_class(ancestor);
      ancestors.push_back(cached ? *cached : build_one(ancestor));
    }
  }
  if (auto cached = cached_class(type)) return *cached;
  return build_one(type);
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
    : object_value_class(std::move(name)), type_(py_ref::borrow(type)) {
  // Calling the class calls the type; the FunctionPython keeps it alive too.
  Any constructor = function_python_from(type_.get());
  if (I_Invokable_Generic::cast(constructor)) set_constructor(std::move(constructor));
}

object_value_python_type::~object_value_python_type() {
  forget_class(type_.get(), this);
  // Never waits for the interpreter lock: a class may die under a host lock.
  release_reference(type_.release());
}

Any class_from_python_type(PyObject* type) {
  if (!type || !PyType_Check(type)) return Error(String(u"Not a type."));
  if (auto builtin = builtin_class_for(type)) return *builtin;
  if (auto building = class_being_built(type)) return *building;
  if (auto cached = cached_class(type)) return *cached;
  if (t_build_depth >= max_build_depth || native_stack_exhausted()) {
    const String message(u"Python classes nest too deeply to convert.");
    return Error(message, std::make_exception_ptr(recursion_error(message.toUTF8())));
  }
  // Building runs Python code, which must not see (or clear) an exception
  // the caller has pending.
  PyObject* pending = PyErr_GetRaisedException();
  Any built;
  {
    builder_scope role;
    const depth_scope depth;
    // Another thread may have built it while this one waited.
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

Any python_type_to_host(PyObject* type) { return class_from_python_type(type); }

PyObject* python_type_of_class(const Class_Generic& cls) {
  if (const auto* python = cls.as<object_value_python_type>()) return python->python_type();
  return nullptr;
}

bool is_python_type_class(const Class_Generic& cls) { return cls.as<object_value_python_type>() != nullptr; }

}  // namespace vesk::python
