// Python iterating a host list of integers (sum() and list() of it), beside
// the floor: a C-API iterator type over a std::vector<int64_t>, and beside
// nanobind's make_iterator over the same vector when it is built in.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"

#ifdef VESK_BENCH_NANOBIND
#include "nanobind/bulk_targets.hpp"
#endif

namespace vesk::python {
namespace {

// Length of both forms. The warm-up expects list() to give this many items and sum() to give
// n(n-1)/2, here 499999500000.
constexpr std::int64_t list_length = 1000000;

// The floor's iterator: the vector and a position, nothing else.
struct raw_iterator {
  // items is borrowed from the fixture and must outlive the iterator; next is the index of the
  // next item to yield.
  PyObject_HEAD
  const std::vector<std::int64_t>* items;
  std::size_t next;
};

PyObject* raw_iterator_next(PyObject* self) {
  auto* iterator = reinterpret_cast<raw_iterator*>(self);
  // Null with no exception set ends the iteration for sum() and list().
  if (iterator->next >= iterator->items->size()) return nullptr;
  return PyLong_FromLongLong((*iterator->items)[iterator->next++]);
}

// The type is read before freeing; instances of a heap type hold a reference to it, which is
// dropped last.
void raw_iterator_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_Free(self);
  Py_DECREF(type);
}

PyType_Slot raw_iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(raw_iterator_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(raw_iterator_next)},
    {0, nullptr},
};
PyType_Spec raw_iterator_spec = {"bench.RawIterator", sizeof(raw_iterator), 0, Py_TPFLAGS_DEFAULT,
                                 raw_iterator_slots};

// The floor's container: iterating it makes a raw_iterator.
struct raw_vector {
  PyObject_HEAD
  std::vector<std::int64_t>* items;
};

PyObject* raw_vector_iter(PyObject* self) {
  // Made on the first iteration and kept for the process.
  static PyObject* const type = PyType_FromSpec(&raw_iterator_spec);
  // PyObject_New does not zero the fields, so both are set before returning.
  auto* iterator = PyObject_New(raw_iterator, reinterpret_cast<PyTypeObject*>(type));
  if (!iterator) return nullptr;
  iterator->items = reinterpret_cast<raw_vector*>(self)->items;
  iterator->next = 0;
  return reinterpret_cast<PyObject*>(iterator);
}

PyType_Slot raw_vector_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(raw_vector_iter)},
    {0, nullptr},
};
PyType_Spec raw_vector_spec = {"bench.RawVector", sizeof(raw_vector), 0, Py_TPFLAGS_DEFAULT, raw_vector_slots};

struct fixture {
  // raw and nanobind point into this vector; the fixture is never destroyed, which keeps those
  // pointers valid.
  std::vector<std::int64_t> numbers;
  PyObject* raw = nullptr;
  PyObject* host = nullptr;
  PyObject* nanobind = nullptr;  // stays null when nanobind is not built in
  // Borrowed from the builtins dict, which keeps them alive.
  PyObject* sum = nullptr;
  PyObject* list = nullptr;

  fixture() {
    // Takes the lock itself, since consume calls shared() before its own gil_guard.
    gil_guard gil;
    std::vector<Any> items;
    // Both forms get 0..n-1, so every target must give the same sum and length.
    for (std::int64_t i = 0; i < list_length; ++i) {
      numbers.push_back(i);
      items.emplace_back(Integer(i));
    }
    PyObject* type = PyType_FromSpec(&raw_vector_spec);
    auto* vector = PyObject_New(raw_vector, reinterpret_cast<PyTypeObject*>(type));
    vector->items = &numbers;
    raw = reinterpret_cast<PyObject*>(vector);
    host = to_python(List_Generic(Type::of(Integer::getClass()), std::move(items)));
#ifdef VESK_BENCH_NANOBIND
    nanobind = bench::make_nanobind_vector_view(numbers);
    // A failure leaves nanobind null, and consume then skips those cases instead of failing setup.
    if (!nanobind) PyErr_Clear();
#endif
    sum = PyDict_GetItemString(PyEval_GetBuiltins(), "sum");
    list = PyDict_GetItemString(PyEval_GetBuiltins(), "list");
  }
};

// Lives as long as the process, as the interpreter does.
fixture& shared() {
  static fixture* const instance = new fixture();  // NOLINT(cppcoreguidelines-owning-memory): see above
  return *instance;
}

void consume(benchmark::State& state, PyObject* fixture::*function, PyObject* fixture::*target) {
  fixture& f = shared();
  // Skips before taking the lock; only the nanobind target can be null here.
  if (!(f.*target)) {
    state.SkipWithError("the target could not be made");
    return;
  }
  gil_guard gil;
  // One untimed pass first: a target that stops early or yields wrong items
  // would otherwise look fast.
  {
    py_ref result = py_ref::steal(PyObject_CallOneArg(f.*function, f.*target));
    // A list is checked by length and anything else by value as a sum; a non-int makes
    // PyLong_AsLongLong fail, and PyErr_Clear drops that exception.
    const bool whole = result && (PyList_Check(result.get())
                                      ? PyList_GET_SIZE(result.get()) == list_length
                                      : PyLong_AsLongLong(result.get()) == list_length * (list_length - 1) / 2);
    if (!whole) {
      PyErr_Clear();
      state.SkipWithError("the target does not give the whole list");
      return;
    }
  }
  for (auto _ : state) {
    // The result is released each iteration, so the time includes freeing the million-item list
    // that list() builds.
    py_ref result = py_ref::steal(PyObject_CallOneArg(f.*function, f.*target));
    if (!result) {
      PyErr_Clear();
      state.SkipWithError("the iteration failed");
      break;
    }
  }
  // Per element: 10 iterations report ten million items.
  state.SetItemsProcessed(state.iterations() * list_length);
}

void BM_SumList_Raw(benchmark::State& state) { consume(state, &fixture::sum, &fixture::raw); }
void BM_SumList_Host(benchmark::State& state) { consume(state, &fixture::sum, &fixture::host); }
void BM_ListOfList_Raw(benchmark::State& state) { consume(state, &fixture::list, &fixture::raw); }
void BM_ListOfList_Host(benchmark::State& state) { consume(state, &fixture::list, &fixture::host); }

BENCHMARK(BM_SumList_Raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SumList_Host)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListOfList_Raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListOfList_Host)->Unit(benchmark::kMillisecond);

#ifdef VESK_BENCH_NANOBIND
void BM_SumList_Nanobind(benchmark::State& state) { consume(state, &fixture::sum, &fixture::nanobind); }
void BM_ListOfList_Nanobind(benchmark::State& state) { consume(state, &fixture::list, &fixture::nanobind); }
BENCHMARK(BM_SumList_Nanobind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListOfList_Nanobind)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace vesk::python
