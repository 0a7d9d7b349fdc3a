// Typed native functions: argument checks and conversions between Any and
// C++ parameter types, and the function values that wrap C++ callables.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "vesk/invokable.hpp"
#include "vesk/result.hpp"
#include "vesk/values.hpp"

namespace vesk {

// Thrown by an argument conversion; the call fails with its message.
class argument_error : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

[[noreturn]] void throw_argument_mismatch(const Any& value, const Type& expected);

// The Integer a Float stands for where an Integer is expected: a whole
// value within 64 bits. NaN, infinities, fractions and -0.0 (whose sign an
// Integer would lose) stand for none.
std::optional<std::int64_t> whole_float_value(double value) noexcept;

template <class T>
concept handle_type = std::derived_from<T, Any> && requires(const Any& value) {
  { T::cast(value) } -> std::same_as<std::optional<T>>;
  { T::getClass() } -> std::same_as<Class_Generic>;
};

template <class T>
struct arg_traits;

// Arguments are read in place where the parameter type allows: a share of
// a value costs a locked instruction, and calls are hot paths.
template <>
struct arg_traits<Any> {
  static Type type() { return Type::untyped(); }
  static const Any& from(const Any& value) { return value; }
  static Any to(Any value) { return value; }
};

template <handle_type T>
struct arg_traits<T> {
  static Type type() { return Type::of(T::getClass()); }
  static T from(const Any& value) {
    // Only lazy values need forcing (and the copy it makes).
    if (value.type() == ObjectType::Lazy) return cast_forced(force(value));
    return cast_forced(value);
  }
  static Any to(T value) { return value; }

 private:
  static T cast_forced(const Any& forced) {
    if (auto typed = T::cast(forced)) return std::move(*typed);
    // Integers widen to Float, as in every numeric tower; a whole Float
    // stands for its Integer.
    if constexpr (std::is_same_v<T, Float>) {
      if (forced.type() == ObjectType::Integer) {
        return Float(static_cast<double>(static_cast<const object_value_integer*>(forced.get())->value()));
      }
    }
    if constexpr (std::is_same_v<T, Integer>) {
      if (forced.type() == ObjectType::Float) {
        if (auto whole = whole_float_value(static_cast<const object_value_float*>(forced.get())->value())) {
          return Integer(*whole);
        }
      }
    }
    throw_argument_mismatch(forced, type());
  }
};

template <>
struct arg_traits<std::int64_t> {
  static Type type() { return Type::of(Integer::getClass()); }
  static std::int64_t from(const Any& value) {
    // The Integer kind belongs to object_value_integer alone.
    if (value.type() == ObjectType::Integer) return static_cast<const object_value_integer*>(value.get())->value();
    return arg_traits<Integer>::from(value).value();
  }
  static Any to(std::int64_t value) { return Integer(value); }
};

// Narrowing to int checks the range.
template <>
struct arg_traits<int> {
  static Type type() { return Type::of(Integer::getClass()); }
  static int from(const Any& value) {
    const std::int64_t wide = arg_traits<std::int64_t>::from(value);
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
      throw std::overflow_error("Integer overflow on cast " + std::to_string(wide) + " to int");
    }
    return static_cast<int>(wide);
  }
  static Any to(int value) { return Integer(value); }
};

template <>
struct arg_traits<bool> {
  static Type type() { return Type::of(Boolean::getClass()); }
  static bool from(const Any& value) { return arg_traits<Boolean>::from(value).value(); }
  static Any to(bool value) { return Boolean(value); }
};

template <>
struct arg_traits<double> {
  static Type type() { return Type::of(Float::getClass()); }
  static double from(const Any& value) {
    if (value.type() == ObjectType::Lazy) return read(force(value));
    return read(value);
  }
  static Any to(double value) { return Float(value); }

 private:
  static double read(const Any& forced) {
    switch (forced.type()) {
      case ObjectType::Float:
        return static_cast<const object_value_float*>(forced.get())->value();
      case ObjectType::Integer:
        return static_cast<double>(static_cast<const object_value_integer*>(forced.get())->value());
      default:
        throw_argument_mismatch(forced, type());
    }
  }
};

template <class T>
struct arg_traits<Lazy<T>> {
  static Type type() { return Type::of(Lazy_Generic::genericInstance(arg_traits<T>::type())); }
};

template <>
struct arg_traits<None> {
  static Type type() { return Type::none(); }
  static None from(const Any& value) {
    if (!value.is_none()) throw_argument_mismatch(value, type());
    return None();
  }
  static Any to(const None&) { return {}; }
};

template <class... Ts>
struct arg_traits<Union<Ts...>> {
  static Type type() { return Type::union_of({arg_traits<Ts>::type()...}); }
  static Union<Ts...> from(const Any& value) {
    const Type expected = type();
    if (expected.accepts(value)) return Union<Ts...>(value);
    Any forced = force(value);
    if (expected.accepts(forced)) return Union<Ts...>(forced);
    throw_argument_mismatch(forced, expected);
  }
  static Any to(Union<Ts...> value) { return value; }
};

template <class T>
using arg_of = arg_traits<std::remove_cvref_t<T>>;

// The result of a native callable as an Any.
template <class R>
struct result_traits {
  static Type type() { return arg_of<R>::type(); }
};
template <>
struct result_traits<void> {
  static Type type() { return Type::none(); }
};

template <class F>
struct callable_traits : callable_traits<decltype(&F::operator())> {};
template <class R, class... A>
struct callable_traits<R (*)(A...)> {
  using result = R;
  using arguments = std::tuple<A...>;
  using function = std::function<R(A...)>;
};
template <class R, class... A>
struct callable_traits<R(A...)> : callable_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...) const> : callable_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (*)(A...)> {};

// A function value over a typed C++ callable: converts and checks each
// argument, runs the body, converts the result; any exception becomes an
// Error result.
// The scalar kind of a parameter or result type, when it has one.
template <class T>
constexpr std::optional<scalar_kind> scalar_kind_of() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<T, void>) return scalar_kind::nothing;
  if constexpr (std::is_same_v<U, std::int64_t>) return scalar_kind::integer;
  if constexpr (std::is_same_v<U, int>) return scalar_kind::narrow_integer;
  if constexpr (std::is_same_v<U, double>) return scalar_kind::real;
  if constexpr (std::is_same_v<U, bool>) return scalar_kind::flag;
  return std::nullopt;
}

// Parameters may also be any value or a text, lent by the caller.
template <class T>
constexpr std::optional<scalar_kind> scalar_parameter_kind_of() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Any>) return scalar_kind::handle;
  if constexpr (std::is_same_v<U, String>) return scalar_kind::text;
  return scalar_kind_of<T>();
}

template <class T>
decltype(auto) scalar_argument(const scalar_value& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::int64_t>) return value.integer;
  if constexpr (std::is_same_v<U, int>) return static_cast<int>(value.integer);
  if constexpr (std::is_same_v<U, double>) return value.real;
  if constexpr (std::is_same_v<U, bool>) return value.flag;
  if constexpr (std::is_same_v<U, Any>) return static_cast<const Any&>(*value.handle);
  // The caller made a String object for a text parameter.
  if constexpr (std::is_same_v<U, String>) return static_cast<const String&>(*static_cast<const String*>(value.handle));
}

template <class T>
void store_scalar(scalar_value& out, T value) {
  if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, int>) out.integer = value;
  if constexpr (std::is_same_v<T, double>) out.real = value;
  if constexpr (std::is_same_v<T, bool>) out.flag = value;
}

// `Body` is a plain function pointer for bodies without state (one direct
// call, no std::function in between), std::function<R(A...)> otherwise.
template <class Body, class R, class... A>
class object_value_native_function final : public object_value_function {
  static constexpr bool over_scalars = sizeof...(A) <= scalar_form::max_parameters &&
                                       scalar_kind_of<R>().has_value() &&
                                       (scalar_parameter_kind_of<A>().has_value() && ...);

 public:
  object_value_native_function(Body body, Signature signature)
      : object_value_function(std::move(signature), over_scalars ? &scalar_entry : nullptr), body_(std::move(body)) {}

  Any call(std::span<const Any> arguments) const override {
    if (arguments.size() != sizeof...(A)) {
      return Error(String(u"Wrong number of arguments: {} expected, {} given.")
                       .arg(Integer(static_cast<std::int64_t>(sizeof...(A))),
                            Integer(static_cast<std::int64_t>(arguments.size()))));
    }
    return guarded([&] { return run(arguments, std::index_sequence_for<A...>{}); });
  }

 private:
  template <std::size_t... I>
  Any run(std::span<const Any> arguments, std::index_sequence<I...>) const {
    if constexpr (std::is_void_v<R>) {
      body_(arg_of<A>::from(arguments[I])...);
      return {};
    } else {
      return arg_of<R>::to(body_(arg_of<A>::from(arguments[I])...));
    }
  }

  static Any run_scalar(const object_value_function& function, const scalar_value* arguments, scalar_value& result) {
    if constexpr (over_scalars) {
      const auto& self = static_cast<const object_value_native_function&>(function);
      return guarded([&]() -> Any {
        self.run_unboxed(arguments, result, std::index_sequence_for<A...>{});
        return {};
      });
    } else {
      return {};
    }
  }

  template <std::size_t... I>
  void run_unboxed(const scalar_value* arguments, scalar_value& result, std::index_sequence<I...>) const {
    if constexpr (over_scalars) {
      if constexpr (std::is_void_v<R>) {
        body_(scalar_argument<A>(arguments[I])...);
      } else {
        store_scalar(result, body_(scalar_argument<A>(arguments[I])...));
      }
    }
  }

  static constexpr scalar_form make_scalar_entry() {
    scalar_form form{sizeof...(A), {}, scalar_kind::nothing, false, false, &run_scalar};
    if constexpr (over_scalars) {
      std::size_t i = 0;
      ((form.parameters[i++] = *scalar_parameter_kind_of<A>()), ...);
      form.result = *scalar_kind_of<R>();
      form.has_handles = ((scalar_parameter_kind_of<A>() == scalar_kind::handle) || ...);
      form.all_integers = ((scalar_parameter_kind_of<A>() == scalar_kind::integer) && ...);
    }
    return form;
  }
  static constexpr scalar_form scalar_entry = make_scalar_entry();

  Body body_;
};

// Parameter types of a typed callable, in order.
template <class R, class... A>
std::vector<Type> parameter_types(std::function<R(A...)>*) {
  return {arg_of<A>::type()...};
}

// A function value over a typed callable. Parameter names beyond `names`
// are "arg<N>"; defaults belong to the trailing parameters.
template <class F>
I_Invokable_Generic make_native_function(F fn, String name, const std::vector<String>& names = {},
                                         std::vector<Any> defaults = {}, bool independent = true) {
  using traits = callable_traits<std::remove_cvref_t<F>>;
  using function = typename traits::function;
  const std::vector<Type> types = parameter_types(static_cast<function*>(nullptr));
  std::vector<Parameter> parameters;
  for (std::size_t i = 0; i < types.size(); ++i) {
    String parameter_name = i < names.size() ? names[i] : String::fromUTF8("arg" + std::to_string(i));
    parameters.emplace_back(parameter_name, types[i]);
  }
  Signature signature(result_traits<typename traits::result>::type(), std::move(parameters), std::move(defaults));
  auto make = [&]<class R, class... A>(std::function<R(A...)>* /*tag*/) {
    using plain = R (*)(A...);
    using wrapped = std::function<R(A...)>;
    object_value_function* value = nullptr;
    if constexpr (std::is_convertible_v<F, plain>) {
      value = new object_value_native_function<plain, R, A...>(static_cast<plain>(fn), std::move(signature));
    } else {
      value = new object_value_native_function<wrapped, R, A...>(wrapped(std::move(fn)), std::move(signature));
    }
    value->set_name(std::move(name));
    value->set_independent(independent);
    return make_invokable(Any(value));
  };
  return make(static_cast<function*>(nullptr));
}

}  // namespace vesk
