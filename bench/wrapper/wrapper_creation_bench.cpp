// Wrapping host values for Python and dropping the wrapper: a container
// (tracked by the cycle collector) and a function (never tracked), beside
// a Python list made and dropped the same way.
#include <benchmark/benchmark.h>

#include <span>

#include "bridge/conversion.hpp"
#include "entry/gil.hpp"

namespace vesk::python {
namespace {

void BM_WrapAndDrop_PythonList_Raw(benchmark::State& state) {
  gil_guard gil;
  for (auto _ : state) {
    py_ref object = py_ref::steal(PyList_New(0));
    benchmark::DoNotOptimize(object.get());
  }
}

void BM_WrapAndDrop_HostList(benchmark::State& state) {
  gil_guard gil;
  const List_Generic list;
  for (auto _ : state) {
    py_ref object = py_ref::steal(to_python(list));
    benchmark::DoNotOptimize(object.get());
  }
}

void BM_WrapAndDrop_HostFunction(benchmark::State& state) {
  gil_guard gil;
  const Any function = make_function(String(u"f"), Signature(Type::untyped(), {}),
                                     [](std::span<const Any>) -> Any { return {}; });
  for (auto _ : state) {
    py_ref object = py_ref::steal(to_python(function));
    benchmark::DoNotOptimize(object.get());
  }
}

BENCHMARK(BM_WrapAndDrop_PythonList_Raw);
BENCHMARK(BM_WrapAndDrop_HostList);
BENCHMARK(BM_WrapAndDrop_HostFunction);

}  // namespace
}  // namespace vesk::python
