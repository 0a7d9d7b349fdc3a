/*
 * Provides deferred values. object_value_lazy holds a computation that runs at most once on first
 * evaluation and caches either its result or the error converted from an exception it throws.
 * Lazy_Generic wraps it in a handle whose class is Lazy instantiated with the value's type. force
 * follows a chain of lazy values until it reaches a value of another kind.
 */
#include "vesk/lazy.hpp"

#include <utility>

#include "vesk/builder.hpp"
#include "vesk/error.hpp"

namespace vesk {

object_value_lazy::object_value_lazy(std::function<Any()> compute, Type type)
    : compute_(std::move(compute)), type_(std::move(type)) {}

// The class is the generic Lazy instantiated with the stored type.
Class_Generic object_value_lazy::raw_class() const { return Lazy_Generic::genericInstance(type_); }

Any object_value_lazy::evaluate() const {
  // call_once makes concurrent first callers wait for one run; later calls only read the cached
  // result.
  std::call_once(once_, [this] {
    // The computation runs at most once, so what it captured can go now.
    std::function<Any()> compute = std::move(compute_);
    compute_ = nullptr;
    // An empty computation leaves result_ as none.
    if (!compute) return;
    try {
      result_ = compute();
    } catch (...) {
      // An exception is stored as an error value, so every later evaluation returns that same
      // error.
      result_ = current_exception_to_error();
    }
  });
  return result_;
}

Lazy_Generic Lazy_Generic::make(std::function<Any()> compute, Type type) {
  return Lazy_Generic(Any(new object_value_lazy(std::move(compute), std::move(type))));
}

std::optional<Lazy_Generic> Lazy_Generic::cast(const Any& value) {
  if (value.type() != ObjectType::Lazy || !value.as<object_value_lazy>()) return std::nullopt;
  return Lazy_Generic(value);
}

Class_Generic Lazy_Generic::getClass() {
  static const builtin_class cls(u"Lazy", [](object_value_class& target) {
    class_builder_base()
        .add_entry(entry_doc, "A value computed once, on first use.")
        .add_entry(entry_module, "vesk")
        .traits(trait_generic)
        .type_variables({String(u"T")})
        .apply(target);
  });
  return cls.get();
}

Class_Generic Lazy_Generic::genericInstance(const Type& value_type) { return getClass().genericInstance({value_type}); }

Any Lazy_Generic::evaluate() const {
  const auto* lazy = as<object_value_lazy>();
  // A handle not backed by a lazy object answers itself.
  return lazy ? lazy->evaluate() : Any(*this);
}

Any force(Any value) {
  // Lazy values are rare; the kind test spares everything else a cast.
  while (value.type() == ObjectType::Lazy) {
    const auto* lazy = value.as<object_value_lazy>();
    if (!lazy) break;
    // Each pass removes one layer; a lazy value that yields another lazy value is resolved in two
    // passes.
    Any next = lazy->evaluate();
    if (next.same(value)) break;  // a lazy value answering itself
    value = std::move(next);
  }
  return value;
}

}  // namespace vesk
