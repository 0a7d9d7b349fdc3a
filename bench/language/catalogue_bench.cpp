// The cost of importing every module on sys.path into the host catalogue.
// It runs once per process, so one iteration measures it whole; the second
// benchmark is a later call, which returns at once.
#include <benchmark/benchmark.h>

#include "language/module_catalogue.hpp"

namespace vesk::python {
namespace {

void BM_Catalogue_ImportAllModulesFirstCall(benchmark::State& state) {
  for (auto _ : state) import_all_modules();
  const auto modules = vesk::modules();
  state.counters["modules"] = static_cast<double>(modules.size());
}

void BM_Catalogue_ImportAllModulesLaterCall(benchmark::State& state) {
  for (auto _ : state) import_all_modules();
}

BENCHMARK(BM_Catalogue_ImportAllModulesFirstCall)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Catalogue_ImportAllModulesLaterCall)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace vesk::python
