// Converting a Python class to its host class: a class the host holds is
// looked up; one nobody holds was let go and is built again each time.
#include <benchmark/benchmark.h>

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"

namespace vesk::python {
namespace {

py_ref make_class() {
  py_ref globals = py_ref::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  py_ref done = py_ref::steal(PyRun_String("class Shape:\n"
                                           "    sides = 4\n"
                                           "    def area(self): return 0\n"
                                           "    @property\n"
                                           "    def name(self): return 'shape'\n"
                                           "class Square(Shape):\n"
                                           "    def area(self): return 1\n",
                                           Py_file_input, globals.get(), globals.get()));
  if (!done) PyErr_Print();
  return py_ref::borrow(PyDict_GetItemString(globals.get(), "Square"));
}

void BM_ConvertHeldClass(benchmark::State& state) {
  gil_guard gil;
  py_ref type = make_class();
  const Any held = from_python(type.get());
  for (auto _ : state) benchmark::DoNotOptimize(from_python(type.get()));
}
BENCHMARK(BM_ConvertHeldClass);

void BM_ConvertUnheldClass(benchmark::State& state) {
  gil_guard gil;
  py_ref type = make_class();
  for (auto _ : state) benchmark::DoNotOptimize(from_python(type.get()));
}
BENCHMARK(BM_ConvertUnheldClass);

}  // namespace
}  // namespace vesk::python
