/*
 * Implements callable values: function objects (lambda bodies, constant values, abstract stubs,
 * field getters and bound functions) and the I_Invokable_Generic handle that calls, describes or
 * binds any invokable value. A function object's invoke fills trailing defaults for short
 * positional lists and then runs its call. Other values are called through a class's native call
 * hook, through class construction, or through a script-level invoke method. Named arguments are
 * put into positional order by the signature's parameter names. Signature, name, doc and
 * independence are read from the function object, derived from a class, or taken from properties,
 * which are forced in case they are lazy.
 */
#include "vesk/invokable.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "vesk/builder.hpp"
#include "vesk/instance.hpp"
#include "vesk/reflection.hpp"

// Above this layer (see host/README.md): the Function class implements I_HasDoc
// and I_HasName; $invoke takes its arguments as a List and named arguments come
// as a HashMap.
#include "vesk/hashmap.hpp"
#include "vesk/interfaces.hpp"
#include "vesk/list.hpp"

namespace vesk {
namespace {

// Untyped result and no parameters; used as the starting signature of bound functions and as the
// fallback when no Signature can be found.
Signature untyped_signature() { return Signature(Type::untyped(), {}); }

void populate_invokable_interface(object_value_class& cls) {
  class_builder_base()
      .add_entry(entry_doc, "Anything that can be called.")
      .add_entry(entry_methods, method_builder_base("invoke").signature("self, arguments"))
      .add_entry(entry_properties, property_builder("signature"), property_builder("resultType"),
                 property_builder("parameterCount"), property_builder("independent"))
      .add_entry(entry_module, "vesk")
      .traits(trait_interface)
      .type_variables({String(u"R")})
      .apply(cls);
}

void populate_function_class(object_value_class& cls) {
  class_builder_base()
      .add_entry(entry_doc, "A host function.")
      .add_entry(entry_bases, I_Invokable_Generic::getClass(), I_HasDoc::getClass(), I_HasName::getClass())
      .add_entry(entry_methods,
                 method_builder_base("invoke")
                     .assign_func([](const I_Invokable_Generic& self, const List_Generic& arguments) {
                       // The script-level invoke takes a List and forwards its items as positional
                       // arguments.
                       return self.invokeWith(arguments.items());
                     })
                     .signature("self, arguments")
                     .assign_doc("Calls the function with a list of arguments."))
      .add_entry(entry_properties,
                 property_builder("name").assign_getter([](const I_Invokable_Generic& self) { return self.name(); }),
                 property_builder("doc").assign_getter([](const I_Invokable_Generic& self) { return self.doc(); }),
                 property_builder("signature").assign_getter([](const I_Invokable_Generic& self) {
                   return self.signatureResult();
                 }),
                 property_builder("resultType").assign_getter([](const I_Invokable_Generic& self) {
                   return self.resultType();
                 }),
                 property_builder("parameterCount").assign_getter([](const I_Invokable_Generic& self) {
                   // The count is widened to a signed 64-bit value so that the property yields an
                   // integer.
                   return static_cast<std::int64_t>(self.parameterCount());
                 }),
                 property_builder("independent").assign_getter([](const I_Invokable_Generic& self) {
                   return self.isIndependent();
                 }))
      .add_entry(entry_module, "vesk")
      .traits(trait_callable)
      .apply(cls);
}

Class_Generic function_class() {
  // A function-local static, so the class is built on first use, and built only once even when the
  // first calls come from several threads.
  static builtin_class cls(u"Function", populate_function_class);
  return cls.get();
}

const object_value_function* function_of(const Any& value) {
  // Only Function-kind values are treated as function objects; callers fall back to other routes
  // on null.
  if (value.type() != ObjectType::Function) return nullptr;
  return static_cast<const object_value_function*>(value.get());
}

// Completes positional arguments with the trailing defaults.
Any complete_arguments(const Signature& signature, std::vector<Any>& arguments) {
  const std::vector<Parameter>& parameters = signature.parameters();
  const std::vector<Any>& defaults = signature.defaults();
  // Too many arguments is reported before any default is considered.
  if (arguments.size() > parameters.size()) {
    return Error(String(u"Too many arguments: {} expected, {} given.")
                     .arg(Integer(static_cast<std::int64_t>(parameters.size())),
                          Integer(static_cast<std::int64_t>(arguments.size()))));
  }
  // Defaults line up with the trailing parameters. With 4 parameters and 2 defaults, first_default
  // is 2: given 1 argument, index 1 lacks a default and parameter 1 is reported missing; given 3,
  // defaults[1] fills index 3. The min caps first_default at 0 when there are more defaults than
  // parameters.
  const std::size_t first_default = parameters.size() - std::min(defaults.size(), parameters.size());
  for (std::size_t i = arguments.size(); i < parameters.size(); ++i) {
    if (i < first_default) return Error(String(u"Missing argument: {}.").arg(parameters[i].name()));
    arguments.push_back(defaults[i - first_default]);
  }
  return {};
}

// Arranges named arguments by the parameter names of the signature.
Any arrange_named(const Signature& signature, const std::vector<std::pair<String, Any>>& named,
                  std::vector<Any>& arguments) {
  const std::vector<Parameter>& parameters = signature.parameters();
  const std::vector<Any>& defaults = signature.defaults();
  const std::size_t first_default = parameters.size() - std::min(defaults.size(), parameters.size());
  // Optional slots tell a parameter that was never named apart from one that was passed a none
  // value.
  std::vector<std::optional<Any>> slots(parameters.size());
  for (const auto& [name, value] : named) {
    auto index = signature.indexOf(name.view());
    // Any name that is not in the signature aborts the whole call.
    if (!index) return Error(String(u"Unknown argument: {}.").arg(name));
    // When a name appears twice, the first value wins and later ones are ignored.
    if (!slots[*index]) slots[*index] = value;
  }
  // Only named arguments are placed; whatever the vector held before is discarded.
  arguments.clear();
  // For parameters (a, b, c=1), the named pairs {a:2, b:3} give [2, 3, 1], while {c:5, a:2} fails
  // because b is missing.
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (slots[i]) {
      arguments.push_back(*slots[i]);
    } else if (i >= first_default) {
      arguments.push_back(defaults[i - first_default]);
    } else {
      return Error(String(u"Missing argument: {}.").arg(parameters[i].name()));
    }
  }
  return {};
}

}  // namespace

// ---- function values -------------------------------------------------------------

Class_Generic object_value_function::raw_class() const { return function_class(); }

Any object_value_function::declaring_context() const {
  // Both accessors hold context_lock_ so a read never overlaps a write of the handle.
  std::lock_guard guard(context_lock_);
  return declaring_context_;
}

void object_value_function::set_declaring_context(const Any& context) {
  std::lock_guard guard(context_lock_);
  declaring_context_ = context;
}

Any object_value_function::invoke(std::span<const Any> arguments) const {
  // Variadic functions receive the arguments unchanged, with no count check and no defaults.
  if (variadic()) return call(arguments);
  // Complete calls (the common case) go straight through, without a share
  // of the signature.
  if (arguments.size() == signature_.parameterCount()) return call(arguments);
  // Shorter lists are copied and completed with defaults; longer ones are rejected by
  // complete_arguments.
  std::vector<Any> complete(arguments.begin(), arguments.end());
  if (Any failure = complete_arguments(signature_, complete); !failure.is_none()) return failure;
  return call(complete);
}

Any object_value_lambda_function::call(std::span<const Any> arguments) const {
  return guarded([&] { return fn_(arguments); });
}

object_value_function_value::object_value_function_value(Any value, Type type)
    : object_value_function(Signature(std::move(type), {})), value_(std::move(value)) {
  // Being variadic, invoke passes any argument list straight to call, which ignores it and answers
  // the stored value.
  set_variadic(true);
}

Any object_value_function_value::call(std::span<const Any> /*arguments*/) const { return value_; }

int object_value_function_value::visit_children(child_visitor visit, void* context) const noexcept {
  // The held value is the only child reported to the visitor.
  return visit(value_.get(), context);
}

Any object_value_abstract_function::call(std::span<const Any> /*arguments*/) const {
  // Every call fails with an error that names the function.
  return Error(String(u"The function {} has no implementation.").arg(name()));
}

object_value_field_getter::object_value_field_getter(field_ident_untyped field, Type type)
    : object_value_function(Signature(std::move(type), {Parameter(String(u"self"))})), field_(field) {
  set_name(field_.name());
  set_independent(false);
}

Any object_value_field_getter::call(std::span<const Any> arguments) const {
  // Exactly one argument is required: the object whose field is read through fieldValue.
  if (arguments.size() != 1) {
    return Error(String(u"Wrong number of arguments: 1 expected, {} given.")
                     .arg(Integer(static_cast<std::int64_t>(arguments.size()))));
  }
  return arguments[0].fieldValue(field_);
}

object_value_bound_function::object_value_bound_function(Any target, std::vector<Any> bound)
    : object_value_function(untyped_signature()), target_(std::move(target)), bound_(std::move(bound)) {
  if (auto function = I_Invokable_Generic::cast(target_)) {
    // The bound signature is the target's with the bound parameters removed; a target (self, x, y)
    // bound to one value becomes (x, y). If the target is not invokable, the untyped placeholder
    // remains.
    set_signature(function->signature().dropFront(bound_.size()));
    set_name(function->name());
    set_doc(function->doc());
    set_declaring_context(function->declaringContext());
  }
  // The blocking flag is copied only when the target is a function object.
  if (const object_value_function* inner = function_of(target_)) set_blocking(inner->blocking());
  // Independent, because the leading values are already bound; lookups that bind a receiver
  // therefore do not prepend another one.
  set_independent(true);
}

int object_value_bound_function::visit_children(child_visitor visit, void* context) const noexcept {
  if (const int result = visit(target_.get(), context)) return result;
  for (const Any& value : bound_) {
    if (const int result = visit(value.get(), context)) return result;
  }
  return 0;
}

bool object_value_bound_function::variadic() const noexcept {
  // Mirroring the target's flag means a variadic target also gets its arguments here without
  // default completion.
  const object_value_function* inner = function_of(target_);
  return inner && inner->variadic();
}

Any object_value_bound_function::call(std::span<const Any> arguments) const {
  auto function = I_Invokable_Generic::cast(target_);
  // The target is checked on each call, so a target that is not invokable fails only when the
  // bound function is called.
  if (!function) return Error(String(u"The bound target is not invokable."));
  const std::size_t count = bound_.size() + arguments.size();
  // Method calls have few arguments: no allocation for them.
  constexpr std::size_t inline_capacity = 6;
  // Up to six combined values are placed in a stack array, and the span covers only the first
  // count of them; for example, 1 bound value plus 2 arguments gives a span of 3.
  if (count <= inline_capacity) {
    std::array<Any, inline_capacity> all;
    std::copy(bound_.begin(), bound_.end(), all.begin());
    std::copy(arguments.begin(), arguments.end(), all.begin() + static_cast<std::ptrdiff_t>(bound_.size()));
    return function->invokeWith(std::span<const Any>(all.data(), count));
  }
  // Larger lists are assembled in a vector, with the bound values first.
  std::vector<Any> all;
  all.reserve(count);
  all.insert(all.end(), bound_.begin(), bound_.end());
  all.insert(all.end(), arguments.begin(), arguments.end());
  return function->invokeWith(all);
}

// ---- I_Invokable_Generic ---------------------------------------------------------

I_Invokable_Generic make_invokable(Any function) { return I_Invokable_Generic(std::move(function)); }

I_Invokable_Generic make_function(String name, Signature signature, object_value_lambda_function::body body,
                                  bool independent) {
  // Name and independence are set while the object is still reachable only through this pointer,
  // before it is wrapped.
  auto* function = new object_value_lambda_function(std::move(signature), std::move(body));
  function->set_name(std::move(name));
  function->set_independent(independent);
  return make_invokable(Any(function));
}

I_Invokable_Generic make_value_function(Any value) {
  return make_invokable(Any(new object_value_function_value(std::move(value))));
}

I_Invokable_Generic make_field_getter(const field_ident_untyped& field, Type type) {
  return make_invokable(Any(new object_value_field_getter(field, std::move(type))));
}

std::optional<I_Invokable_Generic> I_Invokable_Generic::cast(const Any& value) {
  // Functions are always invokable. Objects are invokable when they are classes, which are called
  // to construct, or when I_Invokable is an ancestor of their raw class. Any other kind is not.
  switch (value.type()) {
    case ObjectType::Function:
      return I_Invokable_Generic(value);
    case ObjectType::Object:
      if (Class_Generic::cast(value)) return I_Invokable_Generic(value);
      if (getClass().isAncestor(raw_class_of(value))) return I_Invokable_Generic(value);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

Class_Generic I_Invokable_Generic::getClass() {
  static builtin_class cls(u"I_Invokable", populate_invokable_interface);
  return cls.get();
}

Class_Generic I_Invokable_Generic::genericInstance(const Type& result_type) {
  return getClass().genericInstance({result_type});
}

Any I_Invokable_Generic::signatureResult() const {
  // The order is: a function object's own signature, then a class's constructor, then the class's
  // init method, then a parameterless signature for the class. Any other value uses its signature
  // property.
  if (const object_value_function* function = function_of(*this)) return function->signature();
  if (auto cls = Class_Generic::cast(*this)) {
    if (auto constructor = I_Invokable_Generic::cast(cls->constructor())) {
      Signature inner = constructor->signature();
      return Signature(Type::of(*cls), inner.parameters(), inner.defaults());
    }
    if (auto init = cls->definedMethod(ids::init_)) {
      Signature inner = init->signature();
      // A dependent init loses its self parameter: init (self, x) yields a signature (x) whose
      // result type is the class.
      if (!init->isIndependent()) inner = inner.dropFront(1);
      return Signature(Type::of(*cls), inner.parameters(), inner.defaults());
    }
    return Signature(Type::of(*cls), {});
  }
  auto property = property_of(*this, ids::signature);
  if (!property) return Error(String(u"Unable to find the signature of: {}.").arg(display(*this)));
  // The property's answer is forced, so a lazy signature is evaluated here.
  return force(property->get(*this));
}

Signature I_Invokable_Generic::signature() const {
  // Any non-Signature answer, an error included, becomes the untyped placeholder, whose parameter
  // count is 0.
  if (auto signature = Signature::cast(signatureResult())) return *signature;
  return untyped_signature();
}

bool I_Invokable_Generic::isIndependent() const {
  if (const object_value_function* function = function_of(*this)) return function->independent();
  // Classes are independent: calling one constructs without a receiver.
  if (Class_Generic::cast(*this)) return true;
  if (auto property = property_of(*this, ids::independent)) {
    if (auto flag = Boolean::cast(force(property->get(*this)))) return flag->value();
  }
  // When the property is missing or does not give a Boolean, the value counts as independent.
  return true;
}

std::size_t I_Invokable_Generic::parameterCount() const { return signature().parameterCount(); }

Type I_Invokable_Generic::resultType() const { return signature().resultType(); }

String I_Invokable_Generic::name() const {
  if (const object_value_function* function = function_of(*this)) return function->name();
  if (auto cls = Class_Generic::cast(*this)) return cls->name();
  if (auto property = property_of(*this, ids::name)) {
    if (auto text = String::cast(force(property->get(*this)))) return *text;
  }
  // An empty String is the answer when no name can be found.
  return String();
}

String I_Invokable_Generic::doc() const {
  if (const object_value_function* function = function_of(*this)) return function->doc();
  if (auto cls = Class_Generic::cast(*this)) return cls->doc();
  if (auto property = property_of(*this, ids::doc)) {
    if (auto text = String::cast(force(property->get(*this)))) return *text;
  }
  return String();
}

Any I_Invokable_Generic::declaringContext() const {
  if (const object_value_function* function = function_of(*this)) return function->declaring_context();
  if (auto cls = Class_Generic::cast(*this)) return cls->declaring_context();
  // Only function objects and classes carry a declaring context; for anything else the result is
  // none.
  return {};
}

Any I_Invokable_Generic::invokeWith(std::span<const Any> arguments) const {
  if (const object_value_function* function = function_of(*this)) return function->invoke(arguments);
  // An instance whose class supplies a native call hook is called through it before any other
  // route is tried.
  if (const object_value_instance* instance = type() == ObjectType::Object ? get()->as_instance() : nullptr) {
    if (auto call = instance->instance_class().impl().effective_instance_natives().call) return call(*this, arguments);
  }
  // The arguments are copied into an owned vector because class creation and the List both take
  // one.
  const std::vector<Any> copied(arguments.begin(), arguments.end());
  if (auto cls = Class_Generic::cast(*this)) return cls->create(copied);
  auto method = method_of(*this, ids::invoke);
  if (!method) return error_method_not_found(*this, ids::invoke);
  // The last route calls the value's invoke method with self and a List of the arguments, the same
  // shape as the Function class's invoke entry.
  return method->invokeWith({*this, List_Generic(Type::untyped(), copied)});
}

Any I_Invokable_Generic::invoke(const Any& invokable, std::span<const Any> arguments) {
  // Function objects skip the cast and go straight to their invoke.
  if (const object_value_function* function = function_of(invokable)) return function->invoke(arguments);
  if (auto cast_value = cast(invokable)) return cast_value->invokeWith(arguments);
  return Error(String(u"Not invokable: {}.").arg(display(invokable)));
}

std::optional<Any> I_Invokable_Generic::invokeNamedNative(std::span<const Any> positional,
                                                          std::span<const std::pair<String, Any>> named) const {
  // A nullopt result means there is no native named-call hook, and the caller then takes the
  // generic route.
  if (type() != ObjectType::Object) return std::nullopt;
  const object_value_instance* instance = get()->as_instance();
  if (!instance) return std::nullopt;
  auto call = instance->instance_class().impl().effective_instance_natives().call_named;
  if (!call) return std::nullopt;
  return call(*this, positional, named);
}

Any I_Invokable_Generic::invokeNamed(const std::vector<std::pair<String, Any>>& named) const {
  if (auto result = invokeNamedNative({}, named)) return std::move(*result);
  Any signature = signatureResult();
  // An error from signature lookup is returned as it is, without arranging anything.
  if (Error::cast(signature)) return signature;
  std::vector<Any> arguments;
  if (Any failure = arrange_named(*Signature::cast(signature), named, arguments); !failure.is_none()) return failure;
  // Classes are created directly with the arranged arguments.
  if (auto cls = Class_Generic::cast(*this)) return cls->create(arguments);
  return invokeWith(arguments);
}

Any I_Invokable_Generic::invokeWith(const HashMap_Generic& named) const {
  std::vector<std::pair<String, Any>> pairs;
  for (auto& [key, value] : named.pairs()) {
    auto name = String::cast(key);
    // Every key must be a String; the first key that is not one aborts the call with an error.
    if (!name) return Error(String(u"Argument names must be texts, got: {}.").arg(display(key)));
    pairs.emplace_back(*name, value);
  }
  return invokeNamed(pairs);
}

I_Invokable_Generic I_Invokable_Generic::bindArgsImpl(std::vector<Any> leading) const {
  // The bound function keeps this handle as its target, with the leading values before any later
  // arguments.
  return I_Invokable_Generic(Any(new object_value_bound_function(*this, std::move(leading))));
}

}  // namespace vesk
