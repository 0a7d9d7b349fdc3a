// Builds one of the extension's classes on first request. A request made on
// the defining thread while the class is being built (a definition that
// needs itself) is refused; a failed definition is tried again next time.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "vesk/vesk.hpp"

namespace vesk::python {

// A host Error thrown where only an exception can report it.
class host_error : public std::runtime_error {
 public:
  explicit host_error(const Error& error) : std::runtime_error(error.message().toUTF8()), error_(error) {}
  const Error& error() const noexcept { return error_; }

 private:
  Error error_;
};

class class_definer {
 public:
  using build_fn = Any (*)();  // the class, or an Error

  class_definer(const char* name, build_fn build) noexcept : name_(name), build_(build) {}
  class_definer(const class_definer&) = delete;
  class_definer& operator=(const class_definer&) = delete;

  // The class. Throws std::runtime_error on re-entry from the defining
  // thread, and host_error when the host refuses the definition.
  Class_Generic get();

 private:
  const char* name_;
  build_fn build_;
  std::mutex lock_;
  std::atomic<const object_value*> ready_{nullptr};
  Class_Generic class_;
};

}  // namespace vesk::python
