// How long a spinning evaluation on another host thread takes to end once
// python_interrupt has been answered true: the goal is well under 100 ms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "language/evaluation.hpp"
#include "tools/thread_interrupt.hpp"

namespace vesk::python {
namespace {

void BM_InterruptEndsASpinningEvaluation(benchmark::State& state) {
  std::atomic<std::int64_t> id{0};
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    id = python_thread_id();
    while (!stop) {
      ++started;
      (void)evaluate(String(u"while True:\n    pass"), None(), None(), None());
      ++ended;
    }
    done = true;
  });
  while (id == 0) std::this_thread::yield();
  int round = 0;
  for (auto _ : state) {
    ++round;
    while (started < round) std::this_thread::yield();
    while (!python_interrupt(id)) std::this_thread::yield();
    const auto answered = std::chrono::steady_clock::now();
    while (ended < round) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count());
  }
  stop = true;
  while (!done) {
    (void)python_interrupt(id);
    std::this_thread::yield();
  }
  worker.join();
}

BENCHMARK(BM_InterruptEndsASpinningEvaluation)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vesk::python
