#include "wrapper/list_iterator.hpp"

#include <cstdint>
#include <new>
#include <utility>

#include "bridge/conversion.hpp"
#include "entry/interpreter_state.hpp"
#include "wrapper/shielded.hpp"
#include "wrapper/slots.hpp"

namespace vesk::python {
namespace {

// Like Python's list iterator it reads by position, so it sees changes made
// while it runs, and lets the list go when it is done. Integers are read a
// batch at a time under one lock and served while the list's version says
// they still stand, so each step is as if it read the list then.
constexpr std::size_t batch_size = 32;

struct list_iterator {
  PyObject_HEAD
  Any list;  // a List, or None once the end was reached
  std::size_t next;
  std::size_t batch_start;  // the position of batch[0]
  std::size_t batch_count;
  std::uint64_t batch_version;
  std::int64_t batch[batch_size];  // NOLINT(cppcoreguidelines-avoid-c-arrays)
};

void list_iterator_dealloc(PyObject* self) {
  auto* iterator = reinterpret_cast<list_iterator*>(self);
  PyObject_GC_UnTrack(self);
  // Dropping the list may run host finalisers; they may enter Python.
  iterator->list.~Any();
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_Del(self);
  Py_DECREF(type);  // instances of heap types hold their type
}

// The list's Python objects, by the wrappers' rule: followed only while the
// iterator is the list's one holder, as after `del the_list`.
int list_iterator_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return visit_host_value(reinterpret_cast<list_iterator*>(self)->list, visit, arg);
}

int list_iterator_clear(PyObject* self) {
  // The iterator holds None before the list goes, whose release may run
  // Python code.
  Any().swap(reinterpret_cast<list_iterator*>(self)->list);
  return 0;
}

PyObject* list_iterator_next(PyObject* self) {
  auto* iterator = reinterpret_cast<list_iterator*>(self);
  if (iterator->list.is_none()) return nullptr;
  const auto* list = static_cast<const object_value_list*>(iterator->list.get());
  const std::size_t offset = iterator->next - iterator->batch_start;
  if (offset < iterator->batch_count && list->version() == iterator->batch_version) {
    ++iterator->next;
    return PyLong_FromLongLong(iterator->batch[offset]);
  }
  Any other;
  iterator->batch_start = iterator->next;
  switch (list->read_integers(iterator->next, iterator->batch, iterator->batch_count, iterator->batch_version,
                              other)) {
    case object_value_list::read_kind::integer:
      ++iterator->next;
      return PyLong_FromLongLong(iterator->batch[0]);
    case object_value_list::read_kind::other:
      ++iterator->next;
      // Other items may be lazy and may call back into Python: shielded.
      return shielded<PyObject*>(nullptr, "an iteration", [&] { return to_python(force(other)); });
    case object_value_list::read_kind::end:
      break;
  }
  iterator->list.reset();
  return nullptr;
}

// Python's iterators answer how much is left, which list() uses to size
// its result.
PyObject* list_iterator_length_hint(PyObject* self, PyObject* /*unused*/) {
  auto* iterator = reinterpret_cast<list_iterator*>(self);
  if (iterator->list.is_none()) return PyLong_FromLong(0);
  const std::size_t size = static_cast<const object_value_list*>(iterator->list.get())->size();
  return PyLong_FromSize_t(size > iterator->next ? size - iterator->next : 0);
}

PyMethodDef list_iterator_methods[] = {
    {"__length_hint__", list_iterator_length_hint, METH_NOARGS, "Private method returning an estimate of len(list(it))."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot list_iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(list_iterator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(list_iterator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(list_iterator_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(list_iterator_next)},
    {Py_tp_methods, list_iterator_methods},
    {0, nullptr},
};

PyType_Spec list_iterator_spec = {"vesk.ListIterator", sizeof(list_iterator), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, list_iterator_slots};

// Made on first use in each interpreter; the main interpreter's is kept for
// the process, as the wrapper types are.
struct iterator_type {
  PyObject* type = nullptr;
  iterator_type() = default;
  iterator_type(const iterator_type&) = delete;
  iterator_type& operator=(const iterator_type&) = delete;
  ~iterator_type() { Py_XDECREF(type); }
};

interpreter_local<iterator_type> g_iterator_type;

PyTypeObject* list_iterator_type() {
  PyObject*& type = g_iterator_type.get().type;
  if (!type) type = PyType_FromSpec(&list_iterator_spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

PyObject* iterate_host_list(const List_Generic& list) {
  PyTypeObject* type = list_iterator_type();
  if (!type) return nullptr;
  auto* iterator = PyObject_GC_New(list_iterator, type);
  if (!iterator) return nullptr;
  new (&iterator->list) Any(list);
  iterator->next = 0;
  iterator->batch_start = 0;
  iterator->batch_count = 0;
  iterator->batch_version = 0;
  PyObject_GC_Track(iterator);
  return reinterpret_cast<PyObject*>(iterator);
}

}  // namespace vesk::python
