#include "proxy/python_type_class.hpp"

#include <mutex>
#include <string_view>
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

// The class made for each type; entries live as long as the process, and so
// do their types.
struct type_class_cache {
  spinlock lock;
  std::unordered_map<PyObject*, Class_Generic> classes;
};

type_class_cache& type_classes() {
  static auto* cache = new type_class_cache;
  return *cache;
}

std::optional<Class_Generic> cached_class(PyObject* type) {
  type_class_cache& cache = type_classes();
  std::lock_guard guard(cache.lock);
  if (auto found = cache.classes.find(type); found != cache.classes.end()) return found->second;
  return std::nullopt;
}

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

// The type's name without its module: "collections.OrderedDict" gives
// "OrderedDict".
String short_name(PyObject* type) {
  const std::string_view name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  const std::size_t dot = name.rfind('.');
  return String::fromUTF8(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

Class_Generic build_class(PyObject* type) {
  // Building runs Python code, which must not see (or clear) an exception
  // the caller has pending.
  PyObject* pending = PyErr_GetRaisedException();
  auto* made = new object_value_python_type(short_name(type), type);
  Class_Generic cls = made->self();
  {
    building_scope scope(type, made);
    populate_python_type_class(*made);
  }
  PyErr_SetRaisedException(pending);
  return cls;
}

}  // namespace

object_value_python_type::object_value_python_type(String name, py_borrowed type)
    : object_value_class(std::move(name)), type_(py_ref::borrow(type)) {
  // Calling the class calls the type; the FunctionPython keeps it alive too.
  Any constructor = function_python_from(type_.get());
  if (I_Invokable_Generic::cast(constructor)) set_constructor(std::move(constructor));
}

object_value_python_type::~object_value_python_type() {
  // Never waits for the interpreter lock: a class may die under a host lock.
  release_reference(type_.release());
}

Any class_from_python_type(PyObject* type) {
  if (!type || !PyType_Check(type)) return Error(String(u"Not a type."));
  if (auto builtin = builtin_class_for(type)) return *builtin;
  if (auto building = class_being_built(type)) return *building;
  if (auto cached = cached_class(type)) return *cached;
  // Built outside the lock: building converts members and bases, which come
  // back here, and may run Python code that lets another thread in.
  const Class_Generic built = build_class(type);
  type_class_cache& cache = type_classes();
  std::lock_guard guard(cache.lock);
  // A thread that was first keeps its class; ours goes.
  return cache.classes.try_emplace(type, built).first->second;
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
