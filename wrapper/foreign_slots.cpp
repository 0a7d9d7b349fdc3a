// The slots of the wrappers of other interpreters' objects. Each runs the
// operation on the object in its own interpreter, with the operands passed
// as host values, and answers what it answered there: its result, or its
// exception as the host Error it became.
//
// A comparison whose other operand is itself an object of another
// interpreter asks only the object's own slot there: Python's reflected
// try is made once, by the interpreter that started the comparison, and the
// two sides never hand it back and forth. When a list, tuple, dict or set
// answers NotImplemented (the other side is of this interpreter), a copy of
// it made here compares in its place, as the built-in containers compare
// only with their own kind.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/python_activity.hpp"
#include "proxy/python_proxy.hpp"
#include "wrapper/foreign_call.hpp"
#include "wrapper/foreign_objects.hpp"
#include "wrapper/shielded.hpp"
#include "wrapper/slots.hpp"
#include "wrapper/vesk_object.hpp"
#include "wrapper/wrapper_identity.hpp"

namespace vesk::python {
namespace {

// The wrapper's proxy; None once the cycle collector emptied the wrapper,
// which then answers that its object is gone.
const Any& proxy_of(PyObject* self) {
  static const Any none;
  const Any* payload = reinterpret_cast<vesk_object*>(self)->payload;
  return payload ? *payload : none;
}

// A host value here: an Error raises, anything else converts.
PyObject* answer(const Any& result) { return to_python_held(result); }

int status(const Any& result) {
  if (auto error = Error::cast(result)) {
    raise_host_error(*error);
    return -1;
  }
  return 0;
}

// A result read there, made here; or the failure raised.
PyObject* answer(const Any& result, const crossing_value& value) {
  if (status(result) < 0) return nullptr;
  return value.make();
}

// An operand made there; null with the failure set.
py_ref made_here(const crossing_value& value) { return py_ref::steal(value.make()); }

// A proxy of the same interpreter as `self`'s: both objects are used there.
bool same_owner(PyObject* self, PyObject* other) {
  const Any* payload = vesk_object_payload(other);
  return payload && is_python_proxy(*payload) && proxy_owner(*payload) == proxy_owner(proxy_of(self));
}

// Whether the object here is a wrapper of another interpreter's object.
bool is_foreign_wrapper(PyObject* object) {
  const Any* payload = vesk_object_payload(object);
  return payload && proxy_is_foreign(*payload);
}

PyObject* foreign_getattro(PyObject* self, PyObject* name) {
  return shielded<PyObject*>(nullptr, "an attribute read", [&]() -> PyObject* {
    // The wrapper's own type stands for the object's here: isinstance and
    // the ABCs need a type.
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__class__") == 0) {
      return PyObject_GenericGetAttr(self, name);
    }
    const Any key = from_python(name);
    crossing_value shape;
    const Any result = in_owner(proxy_of(self), [&](PyObject* object) {
      py_ref text = py_ref::steal(to_python_held(key));
      if (!text) return owner_failure();
      return owner_result(PyObject_GetAttr(object, text.get()), shape);
    });
    return answer(result, shape);
  });
}

int foreign_setattro(PyObject* self, PyObject* name, PyObject* value) {
  return shielded(-1, "an attribute assignment", [&] {
    const Any key = from_python(name);
    std::optional<crossing_value> converted;
    if (value && !(converted = read_crossing(value))) return -1;
    return status(in_owner(proxy_of(self), [&](PyObject* object) -> Any {
      py_ref text = py_ref::steal(to_python_held(key));
      py_ref item = converted ? made_here(*converted) : py_ref();
      if (!text || (converted && !item)) return owner_failure();
      if (PyObject_SetAttr(object, text.get(), item.get()) < 0) return owner_failure();
      return {};
    }));
  });
}

PyObject* foreign_str(PyObject* self) {
  return shielded<PyObject*>(nullptr, "a text conversion", [&]() -> PyObject* {
    return answer(in_owner(proxy_of(self), [](PyObject* object) { return owner_result(PyObject_Str(object)); }));
  });
}

PyObject* foreign_repr(PyObject* self) {
  return shielded<PyObject*>(nullptr, "a representation", [&]() -> PyObject* {
    return answer(in_owner(proxy_of(self), [](PyObject* object) { return owner_result(PyObject_Repr(object)); }));
  });
}

Py_hash_t foreign_hash(PyObject* self) {
  return shielded<Py_hash_t>(-1, "a hash", [&]() -> Py_hash_t {
    Py_hash_t hash = -1;
    const Any result = in_owner(proxy_of(self), [&](PyObject* object) -> Any {
      hash = PyObject_Hash(object);
      return hash == -1 ? owner_failure() : Any();
    });
    if (status(result) < 0) return -1;
    return hash;
  });
}

// The items of a built-in container of the owner, copied as host values.
struct container_copy {
  enum kind_t { none, list, tuple, dict, set, frozenset } kind = none;
  std::vector<crossing_value> items;  // dicts: key, value, key, value...
};

bool copy_item(PyObject* item, std::vector<crossing_value>& items) {
  crossing_value value;
  if (Error::cast(value.read(item))) return false;
  items.push_back(std::move(value));
  return true;
}

// Needs the owner's lock; a copy of kind `none` when there is none to make.
container_copy copy_container(PyObject* object) {
  container_copy copy;
  container_copy::kind_t kind = container_copy::none;
  if (PyList_Check(object)) {
    kind = container_copy::list;
  } else if (PyTuple_Check(object)) {
    kind = container_copy::tuple;
  } else if (PyDict_Check(object)) {
    kind = container_copy::dict;
  } else if (PyFrozenSet_Check(object)) {
    kind = container_copy::frozenset;
  } else if (PyAnySet_Check(object)) {
    kind = container_copy::set;
  } else {
    return copy;
  }
  if (kind == container_copy::dict) {
    // Held while converting: a conversion may run code that changes the dict.
    py_ref items = py_ref::steal(PyDict_Items(object));
    if (!items) {
      clear_python_error();
      return copy;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      if (!copy_item(PyTuple_GET_ITEM(pair, 0), copy.items) || !copy_item(PyTuple_GET_ITEM(pair, 1), copy.items)) {
        return {};
      }
    }
  } else {
    py_ref items = py_ref::steal(PySequence_List(object));
    if (!items) {
      clear_python_error();
      return copy;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      if (!copy_item(PyList_GET_ITEM(items.get(), i), copy.items)) return {};
    }
  }
  copy.kind = kind;
  return copy;
}

// The copy as a new container here, or null with an exception set.
PyObject* build_container(const container_copy& copy) {
  py_ref list = py_ref::steal(PyList_New(0));
  if (!list) return nullptr;
  const std::size_t step = copy.kind == container_copy::dict ? 2 : 1;
  py_ref dict = py_ref::steal(step == 2 ? PyDict_New() : nullptr);
  if (step == 2 && !dict) return nullptr;
  for (std::size_t i = 0; i < copy.items.size(); i += step) {
    py_ref item = made_here(copy.items[i]);
    if (!item) return nullptr;
    if (step == 2) {
      py_ref value = made_here(copy.items[i + 1]);
      if (!value || PyDict_SetItem(dict.get(), item.get(), value.get()) < 0) return nullptr;
    } else if (PyList_Append(list.get(), item.get()) < 0) {
      return nullptr;
    }
  }
  switch (copy.kind) {
    case container_copy::list:
      return list.release();
    case container_copy::tuple:
      return PyList_AsTuple(list.get());
    case container_copy::dict:
      return dict.release();
    case container_copy::set:
      return PySet_New(list.get());
    case container_copy::frozenset:
      return PyFrozenSet_New(list.get());
    case container_copy::none:
      break;
  }
  Py_RETURN_NOTIMPLEMENTED;
}

PyObject* foreign_richcompare(PyObject* self, PyObject* other, int op) {
  return shielded<PyObject*>(nullptr, "a comparison", [&]() -> PyObject* {
    // A value with no host form compares with nothing there.
    crossing_value operand;
    if (Error::cast(operand.read(other))) Py_RETURN_NOTIMPLEMENTED;
    const bool both_there = same_owner(self, other);
    container_copy copy;
    crossing_value answered;
    const Any result = in_owner(proxy_of(self), [&](PyObject* object) -> Any {
      py_ref converted = made_here(operand);
      if (!converted) return owner_failure();
      // Both objects live there, or the other is a value copied there:
      // Python's whole comparison runs there.
      if (both_there || !is_foreign_wrapper(converted.get())) {
        return owner_result(PyObject_RichCompare(object, converted.get(), op), answered);
      }
      richcmpfunc compare = Py_TYPE(object)->tp_richcompare;
      py_ref found = py_ref::steal(compare ? compare(object, converted.get(), op) : Py_NewRef(Py_NotImplemented));
      if (!found) return owner_failure();
      if (found.get() == Py_NotImplemented) copy = copy_container(object);
      return answered.read(found.get());
    });
    if (copy.kind == container_copy::none) return answer(result, answered);
    py_ref here = py_ref::steal(build_container(copy));
    if (!here) return nullptr;
    // Two containers of other interpreters: the other one is copied in
    // turn by its own slot, which Python's whole comparison reaches.
    if (is_foreign_wrapper(other)) return PyObject_RichCompare(here.get(), other, op);
    return Py_TYPE(here.get())->tp_richcompare(here.get(), other, op);
  });
}

PyObject* foreign_iter(PyObject* self) {
  return shielded<PyObject*>(nullptr, "an iteration", [&]() -> PyObject* {
    bool itself = false;
    bool callable = false;
    const Any result = in_owner(proxy_of(self), [&](PyObject* object) -> Any {
      py_ref iterator = py_ref::steal(PyObject_GetIter(object));
      if (!iterator) return owner_failure();
      itself = iterator.get() == object;
      callable = PyCallable_Check(iterator.get()) != 0;
      return itself ? Any() : from_python(iterator.get());
    });
    if (status(result) < 0) return nullptr;
    if (itself) return Py_NewRef(self);
    // iter() gives an iterator: no need to ask its interpreter again.
    if (proxy_is_foreign(result)) return wrap_foreign_value(result, callable, true);
    return answer(result);
  });
}

// Only the owner's end of iteration ends it; its failures raise here.
PyObject* foreign_iternext(PyObject* self) {
  return shielded<PyObject*>(
      nullptr, "an iteration",
      [&]() -> PyObject* {
        bool ended = false;
        crossing_value shape;
        const Any result = in_owner(proxy_of(self), [&](PyObject* object) -> Any {
          if (!PyIter_Check(object)) {
            PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(object)->tp_name);
            return owner_failure();
          }
          PyObject* item = PyIter_Next(object);
          if (item) return owner_result(item, shape);
          if (PyErr_Occurred()) return owner_failure();
          ended = true;
          return {};
        });
        if (ended) return nullptr;
        return answer(result, shape);
      },
      /*may_end=*/true);
}

Py_ssize_t foreign_length(PyObject* self) {
  return shielded<Py_ssize_t>(-1, "an operator", [&]() -> Py_ssize_t {
    Py_ssize_t length = -1;
    const Any result = in_owner(proxy_of(self), [&](PyObject* object) -> Any {
      length = PyObject_Size(object);
      return length < 0 ? owner_failure() : Any();
    });
    if (status(result) < 0) return -1;
    return length;
  });
}

PyObject* foreign_subscript(PyObject* self, PyObject* key) {
  return shielded<PyObject*>(nullptr, "an operator", [&]() -> PyObject* {
    const std::optional<crossing_value> converted = read_crossing(key);
    if (!converted) return nullptr;
    crossing_value shape;
    const Any result = in_owner(proxy_of(self), [&](PyObject* object) {
      py_ref there = made_here(*converted);
      if (!there) return owner_failure();
      return owner_result(PyObject_GetItem(object, there.get()), shape);
    });
    return answer(result, shape);
  });
}

int foreign_assign_subscript(PyObject* self, PyObject* key, PyObject* value) {
  return shielded(-1, "an operator", [&] {
    const std::optional<crossing_value> converted_key = read_crossing(key);
    if (!converted_key) return -1;
    std::optional<crossing_value> converted;
    if (value && !(converted = read_crossing(value))) return -1;
    return status(in_owner(proxy_of(self), [&](PyObject* object) -> Any {
      py_ref there = made_here(*converted_key);
      py_ref item = converted ? made_here(*converted) : py_ref();
      if (!there || (converted && !item)) return owner_failure();
      const int done = item ? PyObject_SetItem(object, there.get(), item.get()) : PyObject_DelItem(object, there.get());
      return done < 0 ? owner_failure() : Any();
    }));
  });
}

int foreign_contains(PyObject* self, PyObject* item) {
  return shielded(-1, "an operator", [&] {
    const std::optional<crossing_value> converted = read_crossing(item);
    if (!converted) return -1;
    int found = -1;
    const Any result = in_owner(proxy_of(self), [&](PyObject* object) -> Any {
      py_ref there = made_here(*converted);
      if (!there) return owner_failure();
      found = PySequence_Contains(object, there.get());
      return found < 0 ? owner_failure() : Any();
    });
    if (status(result) < 0) return -1;
    return found;
  });
}

int foreign_bool(PyObject* self) {
  return shielded(-1, "a truth test", [&] {
    int truth = -1;
    const Any result = in_owner(proxy_of(self), [&](PyObject* object) -> Any {
      truth = PyObject_IsTrue(object);
      return truth < 0 ? owner_failure() : Any();
    });
    if (status(result) < 0) return -1;
    return truth;
  });
}

// The exception being handled here, raised again there to be handed to
// __exit__ as its own: (type, value, traceback), or three Nones.
py_ref exception_there(const Any& error) {
  if (error.is_none()) return py_ref::steal(PyTuple_Pack(3, Py_None, Py_None, Py_None));
  py_ref raised = python_value_of(error);
  if (!raised) return {};
  return py_ref::steal(
      PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(raised.get())), raised.get(), Py_None));
}

// The exception being handled, as a host value: an interrupt, which
// converts to no Error of its own, as the Error that raises it again.
Any handled_exception(PyObject* value) {
  if (value == Py_None) return {};
  if (PyExceptionInstance_Check(value) &&
      !PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
    PyErr_SetRaisedException(Py_NewRef(value));
    return fetch_python_error();
  }
  return from_python(value);
}

// A context manager there: its __enter__ and __exit__, as `with` finds them.
PyObject* foreign_enter(PyObject* self, PyObject* /*unused*/) {
  return shielded<PyObject*>(nullptr, "a call", [&]() -> PyObject* {
    crossing_value entered;
    const Any result = in_owner(proxy_of(self), [&](PyObject* object) -> Any {
      if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__enter__")) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(object)->tp_name);
        return owner_failure();
      }
      return owner_result(PyObject_CallMethod(object, "__enter__", nullptr), entered);
    });
    return answer(result, entered);
  });
}

PyObject* foreign_exit(PyObject* self, PyObject* arguments) {
  return shielded<PyObject*>(nullptr, "a call", [&]() -> PyObject* {
    PyObject* value = PyTuple_GET_SIZE(arguments) >= 2 ? PyTuple_GET_ITEM(arguments, 1) : Py_None;
    // The exception crosses as the host Error it becomes; None for none.
    const Any error = handled_exception(value);
    crossing_value suppressed;
    const Any result = in_owner(proxy_of(self), [&](PyObject* object) -> Any {
      py_ref exit = py_ref::steal(PyObject_GetAttrString(object, "__exit__"));
      if (!exit) return owner_failure();
      py_ref details = exception_there(error);
      if (!details) return owner_failure();
      return owner_result(PyObject_Call(exit.get(), details.get(), nullptr), suppressed);
    });
    return answer(result, suppressed);
  });
}

// Special methods Python looks up on the type, answered by the object's:
// dir(), format() and reversed().
PyObject* foreign_dir(PyObject* self, PyObject* /*unused*/) {
  return shielded<PyObject*>(nullptr, "a call", [&]() -> PyObject* {
    return answer(in_owner(proxy_of(self), [](PyObject* object) { return owner_result(PyObject_Dir(object)); }));
  });
}

PyObject* foreign_format(PyObject* self, PyObject* spec) {
  return shielded<PyObject*>(nullptr, "a call", [&]() -> PyObject* {
    const Any text = from_python(spec);
    return answer(in_owner(proxy_of(self), [&](PyObject* object) {
      py_ref there = python_value_of(text);
      if (!there) return owner_failure();
      return owner_result(PyObject_Format(object, there.get()));
    }));
  });
}

PyObject* foreign_reversed(PyObject* self, PyObject* /*unused*/) {
  return shielded<PyObject*>(nullptr, "a call", [&]() -> PyObject* {
    crossing_value shape;
    const Any result = in_owner(proxy_of(self), [&](PyObject* object) {
      return owner_result(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyReversed_Type), object), shape);
    });
    return answer(result, shape);
  });
}

// A call there. The arguments cross as host values and the result as an
// attribute read's does, so that an exception handed over or given back as
// a value stays a value instead of raising.
PyObject* foreign_call(PyObject* self, PyObject* arguments, PyObject* keywords) {
  return shielded<PyObject*>(nullptr, "a call", [&]() -> PyObject* {
    const Py_ssize_t count = PyTuple_GET_SIZE(arguments);
    std::vector<crossing_value> positional;
    positional.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      std::optional<crossing_value> value = read_crossing(PyTuple_GET_ITEM(arguments, i));
      if (!value) return nullptr;
      positional.push_back(std::move(*value));
    }
    // Read from a list of the pairs, as a conversion may run code.
    std::vector<Any> names;
    std::vector<crossing_value> named;
    if (keywords && PyDict_GET_SIZE(keywords) > 0) {
      py_ref pairs = py_ref::steal(PyDict_Items(keywords));
      if (!pairs) return nullptr;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
        std::optional<crossing_value> value = read_crossing(PyTuple_GET_ITEM(pair, 1));
        if (!value) return nullptr;
        names.push_back(from_python(PyTuple_GET_ITEM(pair, 0)));
        named.push_back(std::move(*value));
      }
    }
    crossing_value shape;
    const Any result = in_owner(proxy_of(self), [&](PyObject* object) -> Any {
      py_ref there = py_ref::steal(PyTuple_New(count));
      if (!there) return owner_failure();
      for (Py_ssize_t i = 0; i < count; ++i) {
        py_ref item = made_here(positional[static_cast<std::size_t>(i)]);
        if (!item) return owner_failure();
        PyTuple_SET_ITEM(there.get(), i, item.release());
      }
      py_ref keywords_there;
      if (!named.empty()) {
        keywords_there = py_ref::steal(PyDict_New());
        if (!keywords_there) return owner_failure();
        for (std::size_t i = 0; i < named.size(); ++i) {
          py_ref name = py_ref::steal(to_python_held(names[i]));
          py_ref value = name ? made_here(named[i]) : py_ref();
          if (!value || PyDict_SetItem(keywords_there.get(), name.get(), value.get()) < 0) return owner_failure();
        }
      }
      return owner_result(PyObject_Call(object, there.get(), keywords_there.get()), shape);
    });
    return answer(result, shape);
  });
}

PyMethodDef g_special_methods[] = {
    {"__enter__", foreign_enter, METH_NOARGS, nullptr},
    {"__exit__", foreign_exit, METH_VARARGS, nullptr},
    {"__dir__", foreign_dir, METH_NOARGS, nullptr},
    {"__format__", foreign_format, METH_O, nullptr},
    {"__reversed__", foreign_reversed, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

constexpr PyNumberMethods make_number_table() {
  PyNumberMethods table{};
  table.nb_bool = foreign_bool;
  return table;
}

constexpr PySequenceMethods make_sequence_table() {
  PySequenceMethods table{};
  table.sq_contains = foreign_contains;
  return table;
}

constexpr PyMappingMethods make_mapping_table() {
  PyMappingMethods table{};
  table.mp_length = foreign_length;
  table.mp_subscript = foreign_subscript;
  table.mp_ass_subscript = foreign_assign_subscript;
  return table;
}

constinit PyNumberMethods g_number_table = make_number_table();
constinit PySequenceMethods g_sequence_table = make_sequence_table();
constinit PyMappingMethods g_mapping_table = make_mapping_table();

}  // namespace

void install_foreign_slots(PyTypeObject* type, bool callable, bool iterator) {
  type->tp_getattro = foreign_getattro;
  type->tp_setattro = foreign_setattro;
  type->tp_str = foreign_str;
  type->tp_repr = foreign_repr;
  type->tp_hash = foreign_hash;
  type->tp_richcompare = foreign_richcompare;
  type->tp_iter = foreign_iter;
  type->tp_iternext = iterator ? foreign_iternext : nullptr;
  type->tp_as_number = &g_number_table;
  type->tp_as_sequence = &g_sequence_table;
  type->tp_as_mapping = &g_mapping_table;
  type->tp_methods = g_special_methods;
  if (callable) type->tp_call = foreign_call;
}

}  // namespace vesk::python
