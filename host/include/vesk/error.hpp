// Errors travel as values. An Error is an instance of the class Error or of a
// subclass; StopIteration marks the end of an iteration.
#pragma once

#include <exception>
#include <memory>
#include <optional>

#include "vesk/instance.hpp"

namespace vesk {

// Where an error made from another runtime's failure (a Python exception,
// say) came from: the foreign failure itself, kept alive with the error, so
// that it can be told apart and handed back to its runtime unchanged.
class error_origin {
 public:
  virtual ~error_origin() = default;
  // The foreign failure's type name ("ValueError", "app.errors.Missing").
  virtual String type_name() const = 0;
  // Its full report: a traceback with the chain of causes.
  virtual String report() const = 0;
};

class object_value_error : public object_value_instance {
 public:
  object_value_error(const Class_Generic& cls, String message, std::exception_ptr exception = nullptr,
                     bool flag = false);
  String message() const;
  void set_message(String message) const;
  std::exception_ptr exception() const noexcept { return exception_; }
  bool flag() const noexcept { return flag_; }
  std::shared_ptr<const error_origin> origin() const;
  void set_origin(std::shared_ptr<const error_origin> origin) const;
  std::optional<std::u16string> display_text() const override;
  bool is_error() const noexcept override { return true; }

 private:
  mutable spinlock lock_;
  mutable String message_;
  mutable std::shared_ptr<const error_origin> origin_;
  std::exception_ptr exception_;
  bool flag_;
};

class Error : public Any {
 public:
  explicit Error(String message);
  // The flag marks an error made from a foreign exception.
  Error(String message, bool flag);
  Error(String message, std::exception_ptr exception);
  // An instance of the error class `cls` (Error or a subclass).
  static Error ofClass(const Class_Generic& cls, String message);
  static std::optional<Error> cast(const Any& value);
  static Class_Generic getClass();

  String message() const;
  // The native exception this error was made from, if any.
  std::exception_ptr exception() const;
  bool flag() const;
  // The foreign failure this error was made from, if any; its type name and
  // report are also the properties originType and traceback.
  std::shared_ptr<const error_origin> origin() const;
  void setOrigin(std::shared_ptr<const error_origin> origin) const;

 protected:
  explicit Error(Any value) noexcept : Any(std::move(value)) {}
};

class StopIteration : public Error {
 public:
  StopIteration();
  explicit StopIteration(String message);
  static std::optional<StopIteration> cast(const Any& value);
  static Class_Generic getClass();

 private:
  explicit StopIteration(Any value) noexcept : Error(std::move(value)) {}
};

// The error for the exception being handled; call inside a catch block.
Error current_exception_to_error();
// "Method '{}' not found in: {}." for the value.
Error error_method_not_found(const Any& target, const method_ident_untyped& method);
// "Unable to cast a value of class '{}' to '{}'."
Error error_cast(const Any& value, const Class_Generic& target);

// Runs a native body and turns any exception it throws into an Error.
template <class F>
Any guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return current_exception_to_error();
  }
}

}  // namespace vesk
