// evaluate_expr("a + b") with two locals, beside running the same text with
// fresh dictionaries and beside evaluating precompiled code (the floor);
// statement blocks, with and without a variable written back, and a block
// that is new every time (the compiler's share).
#include <benchmark/benchmark.h>

#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"
#include "language/evaluation.hpp"

namespace vesk::python {
namespace {

// Both dictionaries are rebuilt and the text is parsed again on every iteration; a and b go into
// globals and locals stays empty, so the names are looked up in globals.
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

// Compilation happens once, outside the loop; the loop still builds globals each turn, so only
// parsing and compiling are removed compared with the PyRun_String form.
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
    // Globals is passed as the locals too, so a and b are found in the first dictionary searched.
    py_ref result = py_ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    benchmark::DoNotOptimize(result.get());
  }
}

// No gil_guard is taken here, so each call includes whatever lock entry evaluate_expr makes on its
// own; the _LockHeld variant below shows that share.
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

// The same with the interpreter lock held by the caller, as the floor
// holds it: the difference is the lock's price.
void BM_Evaluate_EvaluateExpr_LockHeld(benchmark::State& state) {
  HashMap_Generic locals(Type::of(String::getClass()), Type::untyped());
  locals.put(String(u"a"), Integer(1));
  locals.put(String(u"b"), Integer(2));
  const String code(u"a + b");
  // The guard is taken after the locals map is built and is held across every iteration.
  gil_guard gil;
  for (auto _ : state) {
    Any result = evaluate_expr(code, locals, None());
    benchmark::DoNotOptimize(result);
  }
}

// A statement block ending in return; None as the fourth argument asks for no variable to be
// written back.
void BM_Evaluate_Statements(benchmark::State& state) {
  HashMap_Generic locals(Type::of(String::getClass()), Type::untyped());
  locals.put(String(u"a"), Integer(1));
  locals.put(String(u"b"), Integer(2));
  const String code(u"c = a + b\nreturn c");
  for (auto _ : state) {
    Any result = evaluate(code, locals, None(), None());
    benchmark::DoNotOptimize(result);
  }
}

void BM_Evaluate_StatementsWithOutLocals(benchmark::State& state) {
  HashMap_Generic locals(Type::of(String::getClass()), Type::untyped());
  locals.put(String(u"a"), Integer(1));
  // The out map names c beforehand, and is passed as the fourth argument so that c is the variable
  // written back.
  HashMap_Generic out(Type::of(String::getClass()), Type::untyped());
  out.put(String(u"c"), Integer(0));
  const String code(u"c = a + 1");
  for (auto _ : state) {
    Any result = evaluate(code, locals, None(), out);
    benchmark::DoNotOptimize(result);
  }
}

void BM_Evaluate_NewStatements(benchmark::State& state) {
  // The counter makes each text distinct, for example iteration 3 evaluates "x = 3\nreturn x + 1",
  // so nothing compiled for an earlier text can serve it.
  std::int64_t serial = 0;
  for (auto _ : state) {
    const String code(u"x = " + Integer(++serial).toString().str() + u"\nreturn x + 1");
    Any result = evaluate(code, None(), None(), None());
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK(BM_Evaluate_PyRunString);
BENCHMARK(BM_Evaluate_PrecompiledFloor);
BENCHMARK(BM_Evaluate_EvaluateExpr);
BENCHMARK(BM_Evaluate_EvaluateExpr_LockHeld);
BENCHMARK(BM_Evaluate_Statements);
BENCHMARK(BM_Evaluate_StatementsWithOutLocals);
BENCHMARK(BM_Evaluate_NewStatements);

}  // namespace
}  // namespace vesk::python
