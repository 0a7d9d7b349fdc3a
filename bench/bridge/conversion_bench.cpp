// Round trips of scalars through the conversions, beside the raw C-API
// calls that do the same.
#include <benchmark/benchmark.h>

#include "bridge/conversion.hpp"
#include "entry/gil.hpp"

namespace vesk::python {
namespace {

// Integer floor: each turn converts the previous result back, so every iteration depends on the
// last and the pair cannot be folded away; the lock is held across the whole loop, so its cost is
// not in the timing.
void BM_RoundTrip_Int_Raw(benchmark::State& state) {
  gil_guard gil;
  long long value = 12345;
  for (auto _ : state) {
    // steal adopts the new reference, so the object is released at the end of each iteration,
    // inside the timed loop, as in the converted variant.
    py_ref object = py_ref::steal(PyLong_FromLongLong(value));
    value = PyLong_AsLongLong(object.get());
    benchmark::DoNotOptimize(value);
  }
}

// The same round trip through to_python and from_python on Any values; the gap to the raw form is
// the conversion layer's share.
void BM_RoundTrip_Int(benchmark::State& state) {
  gil_guard gil;
  Any value = Integer(12345);
  for (auto _ : state) {
    py_ref object = py_ref::steal(to_python(value));
    value = from_python(object.get());
    benchmark::DoNotOptimize(value);
  }
}

void BM_RoundTrip_Float_Raw(benchmark::State& state) {
  gil_guard gil;
  double value = 2.5;
  for (auto _ : state) {
    py_ref object = py_ref::steal(PyFloat_FromDouble(value));
    value = PyFloat_AsDouble(object.get());
    benchmark::DoNotOptimize(value);
  }
}

void BM_RoundTrip_Float(benchmark::State& state) {
  gil_guard gil;
  Any value = Float(2.5);
  for (auto _ : state) {
    py_ref object = py_ref::steal(to_python(value));
    value = from_python(object.get());
    benchmark::DoNotOptimize(value);
  }
}

void BM_RoundTrip_Str_Raw(benchmark::State& state) {
  gil_guard gil;
  std::string value = "a short text of ascii";
  for (auto _ : state) {
    py_ref object = py_ref::steal(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the string object, so assign copies it out before the object is
    // released at the end of the iteration.
    const char* text = PyUnicode_AsUTF8AndSize(object.get(), &size);
    value.assign(text, static_cast<std::size_t>(size));
    benchmark::DoNotOptimize(value);
  }
}

void BM_RoundTrip_Str(benchmark::State& state) {
  gil_guard gil;
  // The same ASCII text as the raw form, given as a UTF-16 literal.
  Any value = String(u"a short text of ascii");
  for (auto _ : state) {
    py_ref object = py_ref::steal(to_python(value));
    value = from_python(object.get());
    benchmark::DoNotOptimize(value);
  }
}

BENCHMARK(BM_RoundTrip_Int_Raw);
BENCHMARK(BM_RoundTrip_Int);
BENCHMARK(BM_RoundTrip_Float_Raw);
BENCHMARK(BM_RoundTrip_Float);
BENCHMARK(BM_RoundTrip_Str_Raw);
BENCHMARK(BM_RoundTrip_Str);

}  // namespace
}  // namespace vesk::python
