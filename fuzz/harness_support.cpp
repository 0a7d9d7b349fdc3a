/*
 * Shared start-up and input reading for the harnesses. start_once starts the runtime and the
 * extension once, through a function-local static. input_reader hands out the input bytes in order
 * and gives zeros and empty strings past the end. require_no_pending_exception prints any pending
 * Python exception and aborts.
 */
#include "harness_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "entry/gil.hpp"

extern "C" void kestrafon_extension_init();

namespace vesk::fuzz {

void start_once() {
  static const bool started = [] {
    // The sanitizers see Python's allocations only through malloc.
    setenv("PYTHONMALLOC", "malloc", 0);
    vesk::run_init_handlers();
    kestrafon_extension_init();
    return true;
  }();
  (void)started;
}

std::uint8_t input_reader::byte() { return position_ < size_ ? data_[position_++] : 0; }

std::uint32_t input_reader::below(std::uint32_t bound) { return bound ? byte() % bound : 0; }

std::int64_t input_reader::integer() {
  std::uint64_t value = 0;
  // Big-endian: the first byte read becomes the most significant.
  for (int i = 0; i < 8; ++i) value = (value << 8) | byte();
  return static_cast<std::int64_t>(value);
}

double input_reader::real() {
  const std::uint64_t bits = static_cast<std::uint64_t>(integer());
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::string input_reader::bytes(std::size_t max_length) {
  // The prefix byte modulo max_length + 1 gives the length, clipped to what remains: with max 16 a
  // prefix of 40 gives 6.
  std::size_t length = byte() % (max_length + 1);
  if (length > size_ - std::min(position_, size_)) length = size_ - std::min(position_, size_);
  std::string text(reinterpret_cast<const char*>(data_) + std::min(position_, size_), length);
  position_ += length;
  return text;
}

std::string input_reader::rest() {
  if (position_ >= size_) return {};
  std::string text(reinterpret_cast<const char*>(data_) + position_, size_ - position_);
  position_ = size_;
  return text;
}

void require_no_pending_exception(const char* where) {
  if (!PyErr_Occurred()) return;
  std::fprintf(stderr, "A Python exception is left pending after %s:\n", where);
  PyErr_Print();
  std::abort();
}

}  // namespace vesk::fuzz
