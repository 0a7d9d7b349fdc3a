// The cost of one entry into Python: taking and releasing the interpreter
// lock, from the main thread and from another host thread.
#include <benchmark/benchmark.h>

#include <thread>

#include "entry/gil.hpp"

namespace vesk::python {
namespace {

template <class Body>
void on_second_thread(benchmark::State& state, Body body) {
  std::thread worker([&] { body(state); });
  worker.join();
}

void raw_entries(benchmark::State& state) {
  for (auto _ : state) {
    const PyGILState_STATE gil = PyGILState_Ensure();
    PyGILState_Release(gil);
  }
}

void guarded_entries(benchmark::State& state) {
  for (auto _ : state) {
    gil_guard gil;
    benchmark::DoNotOptimize(&gil);
  }
}

// An entry made while an outer one holds the lock: the common case inside
// slots and conversions.
void nested_entries(benchmark::State& state) {
  gil_guard outer;
  for (auto _ : state) {
    gil_guard gil;
    benchmark::DoNotOptimize(&gil);
  }
}

void BM_RawGILState_MainThread(benchmark::State& state) { raw_entries(state); }
void BM_RawGILState_SecondThread(benchmark::State& state) { on_second_thread(state, raw_entries); }
void BM_GilGuard_MainThread(benchmark::State& state) { guarded_entries(state); }
void BM_GilGuard_SecondThread(benchmark::State& state) { on_second_thread(state, guarded_entries); }

void BM_GilGuard_Nested(benchmark::State& state) { nested_entries(state); }

BENCHMARK(BM_RawGILState_MainThread);
BENCHMARK(BM_RawGILState_SecondThread);
BENCHMARK(BM_GilGuard_MainThread);
BENCHMARK(BM_GilGuard_SecondThread);
BENCHMARK(BM_GilGuard_Nested);

}  // namespace
}  // namespace vesk::python
