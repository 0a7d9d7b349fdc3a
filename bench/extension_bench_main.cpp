// Benchmarks run after the start-up the host performs.
#include <benchmark/benchmark.h>

#include "vesk/vesk.hpp"

extern "C" void kestrafon_extension_init();

// Flags are checked before any host start-up, so a bad flag returns 1 at once; the host and
// extension are initialised before the benchmarks run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vesk::set_stderr_logging(false);
  vesk::run_init_handlers();
  kestrafon_extension_init();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
