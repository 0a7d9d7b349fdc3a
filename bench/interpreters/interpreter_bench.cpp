// Isolated interpreters: CPU-bound Python in two threads, each in its own
// InterpreterPython, against the same work in one thread (ideal 2x on two
// cores), in the main interpreter (one lock: about 1x), and in CPython's own
// _interpreters (the reference); making and closing one against
// _interpreters.create() + destroy(); a call through a proxy of another
// interpreter's function against the same call in its own interpreter.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"
#include "language/evaluation.hpp"
#include "language/interpreter_python.hpp"

namespace vesk::python {
namespace {

constexpr const char16_t* k_loop = u"sum(i * i for i in range(300000))";
constexpr const char* k_raw_loop = "sum(i * i for i in range(300000))";

Any call(const Any& target, const char* name, std::vector<Any> arguments) {
  const auto method = method_of(target, method_ident_untyped::literal(name));
  if (!method) return Error(String(u"no method"));
  arguments.insert(arguments.begin(), target);
  return force(method->invokeWith(arguments));
}

Any new_interpreter() { return force(interpreter_python_class().create({})); }

// Runs `work` on `threads` threads at once; items processed = one loop each.
template <class Work>
void run_threads(benchmark::State& state, int threads, Work work) {
  for (auto _ : state) {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) running.emplace_back(work, t);
    for (std::thread& thread : running) thread.join();
  }
  state.SetItemsProcessed(state.iterations() * threads);
}

void BM_Loop_OwnInterpreters(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  std::vector<Any> interpreters;
  for (int t = 0; t < threads; ++t) interpreters.push_back(new_interpreter());
  run_threads(state, threads, [&](int t) { benchmark::DoNotOptimize(call(interpreters[t], "evaluate_expr", {String(k_loop), Any(), Any()})); });
  for (const Any& interpreter : interpreters) call(interpreter, "close", {});
}

void BM_Loop_MainInterpreter(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  run_threads(state, threads, [](int /*t*/) { benchmark::DoNotOptimize(evaluate_expr(String(k_loop), None(), None())); });
}

// CPython's own isolated interpreters, driven from Python threads in the
// main interpreter (which let go of its lock inside _interpreters.exec).
void BM_Loop_RawInterpreters(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  gil_guard gil;
  const std::string setup = "import _interpreters, threading\nids = [_interpreters.create() for _ in range(" +
                            std::to_string(threads) + ")]\ncode = 'x = " + k_raw_loop +
                            "'\ndef run():\n    ts = [threading.Thread(target=_interpreters.exec, args=(i, code)) for i in ids]\n"
                            "    [t.start() for t in ts]\n    [t.join() for t in ts]\n";
  py_ref globals = py_ref::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  py_ref done = py_ref::steal(PyRun_String(setup.c_str(), Py_file_input, globals.get(), globals.get()));
  if (!done) {
    PyErr_Clear();
    state.SkipWithError("set-up failed");
    return;
  }
  PyObject* run = PyDict_GetItemString(globals.get(), "run");
  for (auto _ : state) {
    py_ref result = py_ref::steal(PyObject_CallNoArgs(run));
    if (!result) PyErr_Clear();
  }
  py_ref ended = py_ref::steal(PyRun_String("[_interpreters.destroy(i) for i in ids]", Py_eval_input, globals.get(), globals.get()));
  if (!ended) PyErr_Clear();
  state.SetItemsProcessed(state.iterations() * threads);
}

void BM_CreateClose_InterpreterPython(benchmark::State& state) {
  for (auto _ : state) {
    const Any made = new_interpreter();
    call(made, "close", {});
  }
}

// With `import logging`, which our set-up does too (the logging bridge).
void BM_CreateClose_RawInterpreters(benchmark::State& state) {
  gil_guard gil;
  py_ref globals = py_ref::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  py_ref done = py_ref::steal(PyRun_String(
      "import _interpreters\ndef cycle():\n    i = _interpreters.create()\n    _interpreters.exec(i, 'import logging')\n"
      "    _interpreters.destroy(i)\n",
      Py_file_input, globals.get(), globals.get()));
  PyObject* cycle = done ? PyDict_GetItemString(globals.get(), "cycle") : nullptr;
  if (!cycle) {
    PyErr_Clear();
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    py_ref result = py_ref::steal(PyObject_CallNoArgs(cycle));
    if (!result) PyErr_Clear();
  }
}

// A Python function of one interpreter called by host code, entering it
// for the call, against the same call through evaluate_expr there.
void BM_Call_EnteringInterpreter(benchmark::State& state) {
  const Any interpreter = new_interpreter();
  for (auto _ : state) benchmark::DoNotOptimize(call(interpreter, "evaluate_expr", {String(u"len('abc')"), Any(), Any()}));
  call(interpreter, "close", {});
}

void BM_Call_MainInterpreter(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(evaluate_expr(String(u"len('abc')"), None(), None()));
}

BENCHMARK(BM_Loop_OwnInterpreters)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Loop_MainInterpreter)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Loop_RawInterpreters)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateClose_InterpreterPython)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateClose_RawInterpreters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Call_EnteringInterpreter);
BENCHMARK(BM_Call_MainInterpreter);

}  // namespace
}  // namespace vesk::python
