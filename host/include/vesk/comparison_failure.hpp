// Failures of hashing and comparing values. A value whose own hash or
// equality runs foreign code (a Python __eq__ or __hash__) may fail, while
// hash_of, compare_objects and equal_objects answer plain numbers; such a
// failure ends the whole comparison under way and is thrown, carrying its
// Error, by the outermost of them.
#pragma once

#include <stdexcept>

#include "vesk/error.hpp"

namespace vesk {

// Thrown by the outermost hash_of, compare_objects or equal_objects on a
// thread when a value could not be hashed or compared. Invocations turn it
// back into the Error it carries.
class comparison_error : public std::runtime_error {
 public:
  explicit comparison_error(const Error& failure);
  const Error& failure() const noexcept { return failure_; }

 private:
  Error failure_;
};

// Called by a value's hash_value, equals or compare_value (all noexcept)
// that cannot answer: the comparison under way on this thread is abandoned
// (the nested ones answer at once) and its outermost level throws
// comparison_error with the first failure reported. Outside any
// comparison the failure has nobody to reach and is dropped.
void fail_comparison(const Error& failure) noexcept;

// Set aside the comparison under way on this thread while foreign code
// that it runs (a Python __eq__) calls back into the host: that code's own
// comparisons start afresh and report their failures to it, not to the
// comparison set aside, which resumes when the pause ends.
class comparison_pause {
 public:
  comparison_pause() noexcept;
  ~comparison_pause();
  comparison_pause(const comparison_pause&) = delete;
  comparison_pause& operator=(const comparison_pause&) = delete;

 private:
  int depth_;
  bool abandoned_;
  Any* failure_;
};

}  // namespace vesk
