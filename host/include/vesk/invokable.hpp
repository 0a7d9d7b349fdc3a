// Invokables: native functions, bound methods, constant-value functions, and
// the interface through which anything callable is called.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "vesk/signature.hpp"

namespace vesk {

class HashMap_Generic;
class object_value_function;

// Argument and result values of a function over scalars, unboxed.
union scalar_value {
  std::int64_t integer;
  double real;
  bool flag;
  // A host value the caller holds for the call's length (handle and text
  // parameters): no share is taken.
  const Any* handle;
};

enum class scalar_kind : std::uint8_t {
  integer,         // std::int64_t
  narrow_integer,  // int: values outside its range take the general path
  real,            // double
  flag,            // bool
  nothing,         // a void result
  // Parameters only:
  handle,  // Any, any value, as the general path converts it
  text,    // String: `handle` points to a String object the caller made
};

// How a native function whose parameters and result are all scalars runs
// without boxing them, for callers that hold the arguments unboxed (values
// of handle and text parameters stay host values, lent for the call). They
// convert each argument by its kind exactly as the general path would
// (anything they cannot convert so takes the general path) and call `run`.
struct scalar_form {
  static constexpr std::size_t max_parameters = 6;
  std::size_t count;
  std::array<scalar_kind, max_parameters> parameters;
  scalar_kind result;
  bool has_handles;   // a parameter of kind handle
  bool all_integers;  // every parameter of kind integer
  // Runs the body on `count` arguments: None with `result` set, or the
  // Error the body failed with.
  Any (*run)(const object_value_function& function, const scalar_value* arguments, scalar_value& result);
};

// A function value (kind 3). call() receives exactly parameterCount()
// arguments unless the function is variadic; I_Invokable_Generic fills
// defaults and checks counts before it.
class object_value_function : public object_value {
 public:
  ObjectType type() const noexcept override { return ObjectType::Function; }
  Class_Generic raw_class() const override;

  virtual Any call(std::span<const Any> arguments) const = 0;
  // Calls with positional arguments as I_Invokable_Generic::invokeWith does:
  // missing trailing arguments take their defaults.
  Any invoke(std::span<const Any> arguments) const;
  Signature signature() const { return signature_; }
  virtual bool variadic() const noexcept { return variadic_; }
  // A constant-value function answers its value, whatever the arguments.
  virtual const Any* constant_value() const noexcept { return nullptr; }
  // The unboxed form of a function over scalars; null for others.
  const scalar_form* scalar() const noexcept { return scalar_; }
  // The field a getter made by make_field_getter reads; null for others.
  virtual const field_ident_untyped* read_field() const noexcept { return nullptr; }

  String name() const { return name_; }
  String doc() const { return doc_; }
  bool independent() const noexcept { return independent_; }
  // May wait for other threads (locks, their work, I/O). Language bridges
  // let their interpreter run other threads meanwhile: a call from a
  // language with a global lock gives the lock up around it.
  bool blocking() const noexcept { return blocking_; }
  Any declaring_context() const;

  void set_name(String name) { name_ = std::move(name); }
  void set_doc(String doc) { doc_ = std::move(doc); }
  void set_independent(bool independent) { independent_ = independent; }
  void set_blocking(bool blocking) { blocking_ = blocking; }
  void set_variadic(bool variadic) { variadic_ = variadic; }
  void set_signature(Signature signature) { signature_ = std::move(signature); }
  void set_declaring_context(const Any& context);

 protected:
  explicit object_value_function(Signature signature, const scalar_form* scalar = nullptr)
      : signature_(std::move(signature)), scalar_(scalar) {}

 private:
  Signature signature_;
  const scalar_form* scalar_;
  String name_;
  String doc_;
  bool independent_ = true;
  bool variadic_ = false;
  bool blocking_ = false;
  mutable spinlock context_lock_;
  Any declaring_context_;
};

// A function over a native callable taking the argument span.
class object_value_lambda_function final : public object_value_function {
 public:
  using body = std::function<Any(std::span<const Any>)>;
  object_value_lambda_function(Signature signature, body fn)
      : object_value_function(std::move(signature)), fn_(std::move(fn)) {}
  Any call(std::span<const Any> arguments) const override;

 private:
  body fn_;
};

// Answers one fixed value.
class object_value_function_value final : public object_value_function {
 public:
  explicit object_value_function_value(Any value, Type type = Type::untyped());
  Any call(std::span<const Any> arguments) const override;
  const Any* constant_value() const noexcept override { return &value_; }
  Any value() const { return value_; }
  int visit_children(child_visitor visit, void* context) const noexcept override;

 private:
  Any value_;
};

// Stands in for a member without implementation.
class object_value_abstract_function final : public object_value_function {
 public:
  explicit object_value_abstract_function(Signature signature) : object_value_function(std::move(signature)) {}
  Any call(std::span<const Any> arguments) const override;
};

// A function with leading arguments bound.
class object_value_bound_function final : public object_value_function {
 public:
  object_value_bound_function(Any target, std::vector<Any> bound);
  Any call(std::span<const Any> arguments) const override;
  bool variadic() const noexcept override;
  const Any& target() const noexcept { return target_; }
  const std::vector<Any>& bound() const noexcept { return bound_; }
  int visit_children(child_visitor visit, void* context) const noexcept override;

 private:
  Any target_;  // any invokable
  std::vector<Any> bound_;
};

// A property getter answering one field of the object it receives, which
// callers may read directly once they have found the field's slot.
class object_value_field_getter final : public object_value_function {
 public:
  object_value_field_getter(field_ident_untyped field, Type type);
  Any call(std::span<const Any> arguments) const override;
  const field_ident_untyped* read_field() const noexcept override { return &field_; }

 private:
  field_ident_untyped field_;
};

// Anything callable: function values, classes (their constructor) and
// instances of classes implementing I_Invokable.
class I_Invokable_Generic : public Any {
 public:
  static std::optional<I_Invokable_Generic> cast(const Any& value);
  // The generic interface I_Invokable<R>.
  static Class_Generic getClass();
  static Class_Generic genericInstance(const Type& result_type);

  // The signature, or an Error when it cannot be had.
  Any signatureResult() const;
  // The signature; an empty untyped one when it cannot be had.
  Signature signature() const;
  bool isIndependent() const;
  std::size_t parameterCount() const;
  Type resultType() const;
  String name() const;
  String doc() const;
  Any declaringContext() const;

  // Calls with positional arguments; missing trailing arguments take their
  // defaults, a missing required one or a surplus is an Error.
  Any invokeWith(std::span<const Any> arguments) const;
  Any invokeWith(const std::vector<Any>& arguments) const { return invokeWith(std::span<const Any>(arguments)); }
  Any invokeWith(std::initializer_list<Any> arguments) const {
    return invokeWith(std::span<const Any>(arguments.begin(), arguments.size()));
  }
  // As invokeWith, for a value held as a plain Any (anything cast()
  // accepts; an Error for anything else): function values are called
  // without a share of their handle, which costs a locked instruction.
  static Any invoke(const Any& invokable, std::span<const Any> arguments);
  // Calls with named arguments (a map from String names).
  Any invokeWith(const HashMap_Generic& named) const;
  Any invokeNamed(const std::vector<std::pair<String, Any>>& named) const;
  // Positional values, then named ones, for a callable that binds names
  // itself (as Python callables do, with keyword-only parameters and
  // **kwargs); nothing for the others, whose names the signature binds.
  std::optional<Any> invokeNamedNative(std::span<const Any> positional,
                                       std::span<const std::pair<String, Any>> named) const;
  template <class... Args>
  Any operator()(const Args&... arguments) const {
    return invokeWith(std::vector<Any>{Any(arguments)...});
  }
  // A new invokable with these leading arguments bound.
  I_Invokable_Generic bindArgsImpl(std::vector<Any> leading) const;

 private:
  explicit I_Invokable_Generic(Any value) noexcept : Any(std::move(value)) {}
  friend I_Invokable_Generic make_invokable(Any function);
};

// Wraps a function value (kind 3) without checking.
I_Invokable_Generic make_invokable(Any function);
// A function over a native body with the given signature.
I_Invokable_Generic make_function(String name, Signature signature,
                                  object_value_lambda_function::body body, bool independent = true);
// A function answering one value.
I_Invokable_Generic make_value_function(Any value);
// A getter (self) -> the field's value; `type` is the field's.
I_Invokable_Generic make_field_getter(const field_ident_untyped& field, Type type = Type::untyped());

}  // namespace vesk
