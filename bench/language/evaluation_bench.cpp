// evaluate_expr("a + b") with two locals, beside running the same text with
// fresh dictionaries and beside evaluating precompiled code (the floor).
#include <benchmark/benchmark.h>

#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"
#include "language/evaluation.hpp"

namespace vesk::python {
namespace {

void BM_Evaluate_PyRunString(benchmark::State& state) {
  gil_guard gil;
  for (auto _ : state) {
    py_ref globals = py_ref::steal(PyDict_New());
    py_ref locals = py_ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    py_ref a = py_ref::steal(PyLong_FromLong(1));
    py_ref b = py_ref::steal(PyLong_FromLong(2));
    PyDict_SetItemString(globals.get(), "a", a.get());
    PyDict_SetItemString(globals.get(), "b", b.get());
    py_ref result = py_ref::steal(PyRun_String("a + b", Py_eval_input, globals.get(), locals.get()));
    benchmark::DoNotOptimize(result.get());
  }
}

void BM_Evaluate_PrecompiledFloor(benchmark::State& state) {
  gil_guard gil;
  py_ref code = py_ref::steal(Py_CompileString("a + b", "<string>", Py_eval_input));
  for (auto _ : state) {
    py_ref globals = py_ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    py_ref a = py_ref::steal(PyLong_FromLong(1));
    py_ref b = py_ref::steal(PyLong_FromLong(2));
    PyDict_SetItemString(globals.get(), "a", a.get());
    PyDict_SetItemString(globals.get(), "b", b.get());
    py_ref result = py_ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    benchmark::DoNotOptimize(result.get());
  }
}

void BM_Evaluate_EvaluateExpr(benchmark::State& state) {
  HashMap_Generic locals(Type::of(String::getClass()), Type::untyped());
  locals.put(String(u"a"), Integer(1));
  locals.put(String(u"b"), Integer(2));
  const String code(u"a + b");
  for (auto _ : state) {
    Any result = evaluate_expr(code, locals, None());
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK(BM_Evaluate_PyRunString);
BENCHMARK(BM_Evaluate_PrecompiledFloor);
BENCHMARK(BM_Evaluate_EvaluateExpr);

}  // namespace
}  // namespace vesk::python
