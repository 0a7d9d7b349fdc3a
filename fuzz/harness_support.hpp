// Shared start-up and input reading of the fuzz harnesses.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "vesk/vesk.hpp"

namespace vesk::fuzz {

// Starts the host runtime and the extension (and with it the interpreter,
// whose signal handlers stay off) once per process.
void start_once();

// Reads the fuzz input front to back; past the end every read gives zeros
// and empty texts, so any input is a complete description.
class input_reader {
 public:
  input_reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return position_ >= size_; }
  std::uint8_t byte();
  std::uint32_t below(std::uint32_t bound);  // 0 when bound is 0
  std::int64_t integer();
  double real();
  std::string bytes(std::size_t max_length);  // length-prefixed
  std::string rest();

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// Aborts (the fuzzer reports it with the input) when a Python exception is
// pending where none may be. Needs the interpreter lock.
void require_no_pending_exception(const char* where);

}  // namespace vesk::fuzz
