// Host code using Python values through their proxies, each beside the raw
// C-API form of the same work in this binary.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "bridge/conversion.hpp"
#include "callable/compile_function.hpp"
#include "entry/gil.hpp"
#include "proxy/python_proxy.hpp"

#ifdef VESK_BENCH_NANOBIND
#include "../wrapper/nanobind/bulk_targets.hpp"
#endif

namespace vesk::python {
namespace {

constexpr std::int64_t generator_length = 1000000;

// Runs the benchmark body on a host thread that does not hold the
// interpreter lock but has a thread state, as a host thread that has called
// into Python before: PyGILState_Ensure then reuses it.
template <class Body>
void on_host_thread(benchmark::State& state, Body body) {
  std::thread worker([&] {
    const PyGILState_STATE outer = PyGILState_Ensure();
    PyThreadState* saved = PyEval_SaveThread();
    body(state);
    PyEval_RestoreThread(saved);
    PyGILState_Release(outer);
  });
  worker.join();
}

I_Invokable_Generic add_function() {
  static const I_Invokable_Generic add =
      *I_Invokable_Generic::cast(compile_python_function(String(u"def add(a, b):\n    return a + b")));
  return add;
}

// The floor: one call with the interpreter lock taken and released around it.
void BM_RawPyObjectCall_HostThread(benchmark::State& state) {
  PyObject* add = proxy_pyobject(add_function());
  on_host_thread(state, [add](benchmark::State& st) {
    long long i = 0;
    for (auto _ : st) {
      const PyGILState_STATE gil = PyGILState_Ensure();
      PyObject* arguments = Py_BuildValue("(LL)", i, i);
      PyObject* result = PyObject_Call(add, arguments, nullptr);
      benchmark::DoNotOptimize(PyLong_AsLongLong(result));
      Py_DECREF(result);
      Py_DECREF(arguments);
      PyGILState_Release(gil);
      ++i;
    }
  });
}

void BM_FunctionPythonInvoke_HostThread(benchmark::State& state) {
  const I_Invokable_Generic add = add_function();
  on_host_thread(state, [&add](benchmark::State& st) {
    std::int64_t i = 0;
    for (auto _ : st) {
      const Integer a(i);
      Any result = add.invokeWith({a, a});
      benchmark::DoNotOptimize(result);
      ++i;
    }
  });
}

// A fresh generator of generator_length items (a new reference).
PyObject* make_generator() {
  static PyObject* factory = [] {
    gil_guard gil;
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* done = PyRun_String("def numbers(n):\n    for i in range(n):\n        yield i\n", Py_file_input,
                                  globals, globals);
    Py_XDECREF(done);
    return PyDict_GetItemString(globals, "numbers");  // kept with its dictionary
  }();
  return PyObject_CallFunction(factory, "L", static_cast<long long>(generator_length));
}

// The floor: PyIter_Next over the generator with the lock held.
void BM_RawPyIterNext(benchmark::State& state) {
  gil_guard gil;
  for (auto _ : state) {
    state.PauseTiming();
    py_ref generator = py_ref::steal(make_generator());
    state.ResumeTiming();
    while (py_ref item = py_ref::steal(PyIter_Next(generator.get()))) {
      benchmark::DoNotOptimize(PyLong_AsLongLong(item.get()));
    }
  }
  state.SetItemsProcessed(state.iterations() * generator_length);
}

// Stepping the iterator proxy through the host's iterator interface. With
// `hold_lock` the host keeps the interpreter lock across the loop, as the
// floor does; without it every step takes it.
void step_proxy(benchmark::State& state, bool hold_lock) {
  for (auto _ : state) {
    state.PauseTiming();
    Any iterator;
    {
      gil_guard gil;
      py_ref generator = py_ref::steal(make_generator());
      iterator = I_Iterable_Generic::cast(from_python(generator.get()))->iter();
    }
    const I_Iterator_Generic stepper = *I_Iterator_Generic::cast(iterator);
    state.ResumeTiming();
    std::optional<gil_guard> gil;
    if (hold_lock) gil.emplace();
    for (;;) {
      Any item = stepper.next();
      if (item.type() != ObjectType::Integer) break;
      benchmark::DoNotOptimize(item);
    }
  }
  state.SetItemsProcessed(state.iterations() * generator_length);
}

void BM_IteratorProxyNext_LockHeld(benchmark::State& state) { step_proxy(state, true); }
void BM_IteratorProxyNext_LockPerStep(benchmark::State& state) { step_proxy(state, false); }

// The floor of the per-step form: PyIter_Next with the lock taken and
// released around every step.
void BM_RawPyIterNext_LockPerStep(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    py_ref generator;
    {
      gil_guard gil;
      generator = py_ref::steal(make_generator());
    }
    state.ResumeTiming();
    for (;;) {
      const PyGILState_STATE gil = PyGILState_Ensure();
      PyObject* item = PyIter_Next(generator.get());
      if (item) {
        benchmark::DoNotOptimize(PyLong_AsLongLong(item));
        Py_DECREF(item);
      }
      PyGILState_Release(gil);
      if (!item) break;
    }
    state.PauseTiming();
    {
      gil_guard gil;
      generator = py_ref();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * generator_length);
}

constexpr Py_ssize_t list_length = 1000000;

// A Python list of list_length integers, kept for the process.
PyObject* integer_list() {
  static PyObject* const list = [] {
    gil_guard gil;
    PyObject* made = PyList_New(list_length);
    for (Py_ssize_t i = 0; i < list_length; ++i) PyList_SET_ITEM(made, i, PyLong_FromSsize_t(i));
    return made;
  }();
  return list;
}

// The floor: a C-API loop reading every item as a 64-bit integer.
void BM_RawListRead(benchmark::State& state) {
  PyObject* list = integer_list();
  gil_guard gil;
  for (auto _ : state) {
    std::int64_t total = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      PyObject* item = PySequence_GetItem(list, i);
      total += PyLong_AsLongLong(item);
      Py_DECREF(item);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * list_length);
}

// The same with borrowed references, the fastest a C-API loop can read.
void BM_RawListRead_Borrowed(benchmark::State& state) {
  PyObject* list = integer_list();
  gil_guard gil;
  for (auto _ : state) {
    std::int64_t total = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) total += PyLong_AsLongLong(PyList_GET_ITEM(list, i));
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * list_length);
}

#ifdef VESK_BENCH_NANOBIND
// nanobind's conversion of the whole list to a std::vector<int64_t>, then a
// sum over the vector, with the lock held across it as the floor holds it.
void BM_RawListRead_NanobindCast(benchmark::State& state) {
  PyObject* list = integer_list();
  gil_guard gil;
  for (auto _ : state) {
    std::int64_t total = 0;
    if (!bench::nanobind_cast_and_sum(list, total)) {
      PyErr_Clear();
      state.SkipWithError("the conversion failed");
      break;
    }
    if (total != list_length * (list_length - 1) / 2) {
      state.SkipWithError("the conversion lost items");
      break;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * list_length);
}
#endif

// The sequence proxy of the integer list.
I_Sequence_Generic integer_sequence_proxy() {
  gil_guard gil;
  return *I_Sequence_Generic::cast(from_python(integer_list()));
}

// Reading every item of the list by index through the sequence proxy, with
// the lock held across the loop as the floor holds it.
void BM_SequenceProxyAt(benchmark::State& state) {
  const I_Sequence_Generic sequence = integer_sequence_proxy();
  gil_guard gil;
  for (auto _ : state) {
    std::int64_t total = 0;
    for (std::int64_t i = 0; i < list_length; ++i) {
      const Any item = sequence.at(i);
      if (item.type() != ObjectType::Integer) {
        state.SkipWithError("an item is no integer");
        break;
      }
      total += static_cast<const object_value_integer*>(item.get())->value();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * list_length);
}

// The same read through the proxy's iterator.
void BM_SequenceProxyIterate(benchmark::State& state) {
  const I_Sequence_Generic sequence = integer_sequence_proxy();
  gil_guard gil;
  for (auto _ : state) {
    std::int64_t total = 0;
    const I_Iterator_Generic stepper = *I_Iterator_Generic::cast(sequence.iter());
    for (;;) {
      const Any item = stepper.next();
      if (item.type() != ObjectType::Integer) break;
      total += static_cast<const object_value_integer*>(item.get())->value();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * list_length);
}

// The whole list at once, as host code reads a list of numbers it needs in
// full: the proxy's bulk read into a vector.
void BM_SequenceProxyReadIntegers(benchmark::State& state) {
  const I_Sequence_Generic sequence = integer_sequence_proxy();
  gil_guard gil;
  std::vector<std::int64_t> items;
  for (auto _ : state) {
    items.clear();
    if (!sequence.readIntegers(items).is_none() || items.size() != static_cast<std::size_t>(list_length)) {
      state.SkipWithError("the list was not read whole");
      break;
    }
    std::int64_t total = 0;
    for (const std::int64_t item : items) total += item;
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * list_length);
}

BENCHMARK(BM_RawPyObjectCall_HostThread);
BENCHMARK(BM_FunctionPythonInvoke_HostThread);
BENCHMARK(BM_RawPyIterNext)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IteratorProxyNext_LockHeld)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IteratorProxyNext_LockPerStep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPyIterNext_LockPerStep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawListRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawListRead_Borrowed)->Unit(benchmark::kMillisecond);
#ifdef VESK_BENCH_NANOBIND
BENCHMARK(BM_RawListRead_NanobindCast)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_SequenceProxyAt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequenceProxyIterate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequenceProxyReadIntegers)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vesk::python
