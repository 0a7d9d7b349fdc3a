#include "vesk/reflection.hpp"

#include <algorithm>
#include <cmath>

#include "vesk/builder.hpp"
#include "vesk/comparison_failure.hpp"
#include "vesk/decimal.hpp"
#include "vesk/external.hpp"
#include "vesk/hashmap.hpp"
#include "vesk/hashset.hpp"
#include "vesk/instance.hpp"
#include "vesk/list.hpp"
#include "vesk/recursion.hpp"
#include "vesk/tuple.hpp"

namespace vesk {

namespace ids {
const method_ident_untyped method_("$__method__");
const method_ident_untyped property_("$__property__");
const method_ident_untyped own_method_("$__ownMethod__");
const method_ident_untyped own_methods_("$__ownMethods__");
const method_ident_untyped own_property_("$__ownProperty__");
const method_ident_untyped own_properties_("$__ownProperties__");
const method_ident_untyped insert_method_("$__insertMethod__");
const method_ident_untyped insert_property_("$__insertProperty__");
const method_ident_untyped remove_method_("$__removeMethod__");
const method_ident_untyped remove_property_("$__removeProperty__");
const method_ident_untyped compare_("$__compare__");
const method_ident_untyped display_("$__display__");
const method_ident_untyped is_same_("$__isSame__");
const method_ident_untyped init_("$__init__");
const method_ident_untyped add_("$__add__");
const method_ident_untyped mul_("$__mul__");
const method_ident_untyped iadd_("$__iadd__");
const method_ident_untyped imul_("$__imul__");
const method_ident_untyped sub_("$__sub__");
const method_ident_untyped isub_("$__isub__");
const method_ident_untyped div_("$__div__");
const method_ident_untyped idiv_("$__idiv__");
}  // namespace ids

namespace {

void populate_any_class(object_value_class& cls) {
  class_builder_base().add_entry(entry_doc, "The root of every class.").add_entry(entry_module, "vesk").apply(cls);
}

const object_value_instance* instance_of(const Any& value) {
  if (value.type() != ObjectType::Object) return nullptr;
  return value.get()->as_instance();
}

// An instance (not a class) whose class defines the protocol member.
std::optional<I_Invokable_Generic> protocol_member(const Any& value, const method_ident_untyped& member) {
  const object_value_instance* instance = instance_of(value);
  if (!instance) return std::nullopt;
  return instance->instance_class().definedMethod(member);
}

bool is_indirect(const Any& value) noexcept {
  const ObjectType kind = value.type();
  return kind == ObjectType::Lazy || kind == ObjectType::WeakReference || kind == ObjectType::External;
}

// The value with its indirections resolved. Most values have none and are
// used in place: a copy of a handle costs a locked instruction.
class resolved_value {
 public:
  explicit resolved_value(const Any& value) : target_(&value) {
    if (is_indirect(value)) {
      resolved_ = internal::unwrap(value);
      target_ = &resolved_;
    }
  }
  resolved_value(const resolved_value&) = delete;
  resolved_value& operator=(const resolved_value&) = delete;
  const Any& get() const noexcept { return *target_; }

 private:
  Any resolved_;
  const Any* target_;
};

}  // namespace

Class_Generic any_class() {
  static builtin_class cls(u"Any", populate_any_class);
  return cls.get();
}

// ---- member lookup -----------------------------------------------------------

std::optional<I_Invokable_Generic> raw_method_of(const Any& value, const method_ident_untyped& ident) {
  return raw_class_of(value).definedMethod(ident);
}

std::optional<Property> raw_property_of(const Any& value, const property_ident_untyped& ident) {
  return raw_class_of(value).definedProperty(ident);
}

std::optional<I_Invokable_Generic> method_of(const Any& value, const method_ident_untyped& ident) {
  const resolved_value resolved(value);
  const Any& target = resolved.get();
  if (const object_value_instance* instance = instance_of(target)) {
    const Class_Generic& cls = instance->instance_class();
    if (cls.hasTrait(trait_protocol_after_tables)) {
      if (auto method = cls.definedMethod(ident)) return method;
    }
  }
  if (auto protocol = protocol_member(target, ids::method_)) {
    return I_Invokable_Generic::cast(force(protocol->invokeWith({target, ident.name()})));
  }
  if (const object_value_instance* instance = instance_of(target)) {
    if (auto own = I_Invokable_Generic::cast(instance->own_method(ident))) return own;
    return instance->instance_class().definedMethod(ident);
  }
  return raw_class_of(target).definedMethod(ident);
}

std::optional<Property> property_of(const Any& value, const property_ident_untyped& ident) {
  const resolved_value resolved(value);
  const Any& target = resolved.get();
  if (auto protocol = protocol_member(target, ids::property_)) {
    const Class_Generic& cls = instance_of(target)->instance_class();
    if (cls.hasTrait(trait_protocol_after_tables)) {
      if (auto property = cls.definedProperty(ident)) return property;
    }
    return Property::cast(force(protocol->invokeWith({target, ident.name()})));
  }
  if (const object_value_instance* instance = instance_of(target)) {
    if (auto own = Property::cast(instance->own_property(ident))) return own;
    return instance->instance_class().definedProperty(ident);
  }
  return raw_class_of(target).definedProperty(ident);
}

std::vector<std::pair<String, I_Invokable_Generic>> own_methods_of(const Any& value) {
  std::vector<std::pair<String, I_Invokable_Generic>> result;
  if (auto protocol = protocol_member(value, ids::own_methods_)) {
    if (auto map = HashMap_Generic::cast(force(protocol->invokeWith({value})))) {
      for (const auto& [key, function] : map->pairs()) {
        auto name = String::cast(key);
        auto invokable = I_Invokable_Generic::cast(function);
        if (name && invokable) result.emplace_back(*name, *invokable);
      }
    }
    return result;
  }
  if (const object_value_instance* instance = instance_of(value)) {
    for (const auto& [ident, function] : instance->own_methods()) {
      if (auto invokable = I_Invokable_Generic::cast(function)) result.emplace_back(ident.name(), *invokable);
    }
  }
  return result;
}

std::vector<std::pair<String, Property>> own_properties_of(const Any& value) {
  std::vector<std::pair<String, Property>> result;
  if (auto protocol = protocol_member(value, ids::own_properties_)) {
    if (auto map = HashMap_Generic::cast(force(protocol->invokeWith({value})))) {
      for (const auto& [key, property] : map->pairs()) {
        auto name = String::cast(key);
        auto typed = Property::cast(property);
        if (name && typed) result.emplace_back(*name, *typed);
      }
    }
    return result;
  }
  if (const object_value_instance* instance = instance_of(value)) {
    for (const auto& [ident, property] : instance->own_properties()) {
      if (auto typed = Property::cast(property)) result.emplace_back(ident.name(), *typed);
    }
  }
  return result;
}

Any insert_property_value(const Any& value, const property_ident_untyped& ident, const Any& property_value) {
  const Property property = Property::constant(property_value);
  if (auto protocol = protocol_member(value, ids::insert_property_)) {
    return protocol->invokeWith({value, ByteArray(std::string(ident.utf8())), property});
  }
  if (const object_value_instance* instance = instance_of(value)) {
    instance->set_own_property(ident, property);
    return {};
  }
  return Error(String(u"Unable to insert the property '{}' into: {}.").arg(ident.name(), display(value)));
}

bool remove_property(const Any& value, const property_ident_untyped& ident) {
  if (auto protocol = protocol_member(value, ids::remove_property_)) {
    auto removed = Boolean::cast(force(protocol->invokeWith({value, ByteArray(std::string(ident.utf8()))})));
    return removed && removed->value();
  }
  if (const object_value_instance* instance = instance_of(value)) return instance->remove_own_property(ident);
  return false;
}

Any insert_method(const Any& value, const method_ident_untyped& ident, const I_Invokable_Generic& function) {
  if (auto protocol = protocol_member(value, ids::insert_method_)) {
    return protocol->invokeWith({value, ByteArray(std::string(ident.utf8())), function});
  }
  if (const object_value_instance* instance = instance_of(value)) {
    instance->set_own_method(ident, function);
    return {};
  }
  return Error(String(u"Unable to insert the method '{}' into: {}.").arg(ident.name(), display(value)));
}

std::vector<field_ident_untyped> fields_idents(const Any& value) { return class_of(value).fields_idents(); }

// ---- Any members ---------------------------------------------------------------

Any Any::propertyValue(const property_ident_untyped& ident) const {
  auto property = property_of(*this, ident);
  if (!property) return Error(String(u"Property '{}' not found in: {}.").arg(ident.name(), display(*this)));
  return property->get(*this);
}

Any Any::fieldValue(const field_ident_untyped& ident) const {
  const resolved_value target(*this);
  if (const object_value_instance* instance = instance_of(target.get())) return instance->field(ident);
  return Error(String(u"Field '{}' not found in: {}.").arg(ident.name(), display(*this)));
}

Any Any::setFieldValue(const field_ident_untyped& ident, const Any& value) const {
  const resolved_value target(*this);
  if (const object_value_instance* instance = instance_of(target.get())) return instance->set_field(ident, value);
  return Error(String(u"Field '{}' not found in: {}.").arg(ident.name(), display(*this)));
}

Any Any::boundMethod(const method_ident_untyped& ident) const {
  auto method = method_of(*this, ident);
  if (!method) return {};
  if (method->isIndependent()) return *method;
  return method->bindArgsImpl({*this});
}

// ---- identity, hashing, ordering --------------------------------------------------

std::int64_t object_id(const Any& value) {
  return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(value.get()));
}

namespace {

int sign_of(std::partial_ordering order) {
  if (order == std::partial_ordering::less) return -1;
  if (order == std::partial_ordering::greater) return 1;
  return 0;
}

std::int64_t identity_order(const Any& a, const Any& b) {
  const auto x = reinterpret_cast<std::uintptr_t>(a.get());
  const auto y = reinterpret_cast<std::uintptr_t>(b.get());
  return x < y ? -1 : (x > y ? 1 : 0);
}

std::int64_t compare_items(const std::vector<Any>& a, const std::vector<Any>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (std::int64_t c = compare_objects(a[i], b[i]); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Comparisons (and hashes, which follow tuples) follow nested values on
// the native stack. Too deep a nesting (or values that hold themselves), or
// a value that fails to compare (fail_comparison), abandons the whole
// comparison: every comparison still open on the thread answers at once,
// and the outermost one throws. The inner ones cannot throw: value classes
// compare through noexcept members.
constexpr int k_max_comparison_depth = 10000;
constinit thread_local int t_comparison_depth = 0;
constinit thread_local bool t_comparison_abandoned = false;
// The first failure reported to the comparison under way; owned, and set
// only while it is abandoned.
constinit thread_local Any* t_comparison_failure = nullptr;

void drop_comparison_failure() noexcept {
  delete std::exchange(t_comparison_failure, nullptr);
}

class comparison_level {
 public:
  comparison_level() noexcept {
    if (t_comparison_depth >= k_max_comparison_depth || native_stack_exhausted()) t_comparison_abandoned = true;
    ++t_comparison_depth;
  }
  ~comparison_level() {
    // Also when the outermost comparison ends by another exception.
    if (--t_comparison_depth == 0 && t_comparison_abandoned) [[unlikely]] {
      t_comparison_abandoned = false;
      drop_comparison_failure();
    }
  }
  comparison_level(const comparison_level&) = delete;
  comparison_level& operator=(const comparison_level&) = delete;

  bool abandoned() const noexcept { return t_comparison_abandoned; }
  // Called with the result of an outermost comparison; throws when it was
  // abandoned.
  void settle() const {
    if (t_comparison_depth != 1 || !t_comparison_abandoned) return;
    t_comparison_abandoned = false;
    if (t_comparison_failure) {
      const Error failure = *Error::cast(*t_comparison_failure);
      drop_comparison_failure();
      throw comparison_error(failure);
    }
    throw recursion_error("maximum recursion depth exceeded in comparison");
  }
};

// The answer of a protocol member; an Error it gives fails the comparison.
Any protocol_answer(const I_Invokable_Generic& protocol, const Any& a, const Any& b) {
  Any answer;
  {
    const comparison_pause pause;
    answer = force(protocol.invokeWith({a, b}));
  }
  if (auto failure = Error::cast(answer)) fail_comparison(*failure);
  return answer;
}

std::int64_t compare_nested(const Any& a, const Any& b) {
  if (auto protocol = protocol_member(a, ids::compare_)) {
    if (auto result = Integer::cast(protocol_answer(*protocol, a, b))) return result->value();
    return identity_order(a, b);
  }
  if (auto order = a.get()->compare_value(*b.get()); order != std::partial_ordering::unordered) return sign_of(order);
  if (auto order = b.get()->compare_value(*a.get()); order != std::partial_ordering::unordered) return -sign_of(order);
  if (a.get()->equals(*b.get())) return 0;
  if (a.type() == ObjectType::List && b.type() == ObjectType::List) {
    return compare_items(a.as<object_value_list>()->copy_items(), b.as<object_value_list>()->copy_items());
  }
  if (a.type() != b.type()) return static_cast<int>(a.type()) < static_cast<int>(b.type()) ? -1 : 1;
  return identity_order(a, b);
}

bool equal_nested(const Any& a, const Any& b) {
  if (auto protocol = protocol_member(a, ids::is_same_)) {
    auto answer = Boolean::cast(protocol_answer(*protocol, a, b));
    return answer && answer->value();
  }
  if (a.get()->equals(*b.get())) return true;
  return a.get()->compare_value(*b.get()) == std::partial_ordering::equivalent;
}

}  // namespace

comparison_error::comparison_error(const Error& failure)
    : std::runtime_error(failure.message().toUTF8()), failure_(failure) {}

void fail_comparison(const Error& failure) noexcept {
  if (t_comparison_depth == 0) return;
  t_comparison_abandoned = true;
  if (t_comparison_failure) return;
  try {
    t_comparison_failure = new Any(failure);
  } catch (...) {
    // Without memory the comparison still ends, as too deep a one.
  }
}

comparison_pause::comparison_pause() noexcept
    : depth_(std::exchange(t_comparison_depth, 0)),
      abandoned_(std::exchange(t_comparison_abandoned, false)),
      failure_(std::exchange(t_comparison_failure, nullptr)) {}

comparison_pause::~comparison_pause() {
  drop_comparison_failure();
  t_comparison_depth = depth_;
  t_comparison_abandoned = abandoned_;
  t_comparison_failure = failure_;
}

std::uint64_t hash_of(const Any& value) {
  if (value.is_none()) return 0;
  const comparison_level level;
  if (level.abandoned()) {
    level.settle();
    return 0;
  }
  const std::uint64_t hash = value.get()->hash_value();
  level.settle();
  return hash;
}

std::int64_t compare_objects(const Any& a, const Any& b) {
  if (a.same(b)) return 0;
  if (a.is_none()) return -1;
  if (b.is_none()) return 1;
  const comparison_level level;
  if (level.abandoned()) {
    level.settle();
    return 0;
  }
  const std::int64_t order = compare_nested(a, b);
  level.settle();
  return order;
}

bool equal_objects(const Any& a, const Any& b) {
  if (a.same(b)) return true;
  if (a.is_none() || b.is_none()) return false;
  const comparison_level level;
  if (level.abandoned()) {
    level.settle();
    return false;
  }
  const bool equal = equal_nested(a, b);
  level.settle();
  return equal;
}

namespace {

// NaN of a kind that has one: a Float's, or a Decimal's (quiet or
// signalling), which hashes as a Float's NaN does.
enum class nan_kind : std::uint8_t { none, real, decimal };

nan_kind nan_of(const Any& value) {
  if (value.type() == ObjectType::Float) {
    return std::isnan(static_cast<const object_value_float*>(value.get())->value()) ? nan_kind::real : nan_kind::none;
  }
  if (const auto* decimal = dynamic_cast<const object_value_decimal*>(value.get())) {
    return decimal->parts().is_nan() ? nan_kind::decimal : nan_kind::none;
  }
  return nan_kind::none;
}

}  // namespace

bool same_key(const Any& a, const Any& b) {
  const nan_kind kind = nan_of(a);
  if (kind != nan_kind::none && kind == nan_of(b)) return true;
  return equal_objects(a, b);
}

// ---- display -------------------------------------------------------------------------

namespace {

// Nesting depth of display() on this thread: a container that holds itself
// shows "..." instead of recursing forever.
thread_local int g_display_depth = 0;

class depth_guard {
 public:
  depth_guard() noexcept { ++g_display_depth; }
  ~depth_guard() { --g_display_depth; }
  depth_guard(const depth_guard&) = delete;
  depth_guard& operator=(const depth_guard&) = delete;
  bool too_deep() const noexcept { return g_display_depth > 64; }
};

std::u16string join(const std::vector<Any>& items) {
  std::u16string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) text += u", ";
    text += display(items[i]).str();
  }
  return text;
}

}  // namespace

String display(const Any& value) {
  if (value.is_none()) return String(u"None");
  depth_guard depth;
  if (depth.too_deep()) return String(u"...");
  if (auto protocol = protocol_member(value, ids::display_)) {
    const Any shown = force(protocol->invokeWith({value}));
    if (auto text = String::cast(shown)) return *text;
  }
  if (auto text = value.get()->display_text()) return String(*text);
  switch (value.type()) {
    case ObjectType::List:
      return String(u"[" + join(value.as<object_value_list>()->copy_items()) + u"]");
    case ObjectType::Tuple:
      return String(u"(" + join(value.as<object_value_tuple>()->items()) + u")");
    case ObjectType::HashSet:
      return String(u"{" + join(value.as<object_value_hashset>()->copy_items()) + u"}");
    case ObjectType::HashMap: {
      std::u16string text = u"{";
      bool first = true;
      for (const auto& [key, item] : value.as<object_value_hashmap>()->copy_pairs()) {
        if (!first) text += u", ";
        first = false;
        text += display(key).str() + u": " + display(item).str();
      }
      return String(text + u"}");
    }
    case ObjectType::Function: {
      String name = I_Invokable_Generic::cast(value)->name();
      return String(u"Function: " + (name.isEmpty() ? std::u16string(u"<anonymous>") : name.str()));
    }
    case ObjectType::Lazy:
    case ObjectType::WeakReference:
    case ObjectType::External:
      return display(internal::unwrap(value));
    case ObjectType::Boxed:
      return String(u"Boxed<" + raw_class_of(value).name().str() + u">");
    default:
      break;
  }
  if (auto cls = Class_Generic::cast(value)) return cls->qualname();
  return String(u"{" + raw_class_of(value).qualname().str() + u"}");
}

String qualname(const Any& value) {
  if (auto cls = Class_Generic::cast(value)) return cls->qualname();
  return raw_class_of(value).qualname();
}

// ---- internal ---------------------------------------------------------------------------

namespace internal {

Any unwrap(const Any& value) {
  Any current = value;
  for (int hops = 0; hops < 64; ++hops) {
    switch (current.type()) {
      case ObjectType::Lazy:
        current = Lazy_Generic::cast(current)->evaluate();
        break;
      case ObjectType::WeakReference:
        current = WeakReference::cast(current)->target();
        break;
      case ObjectType::External:
        current = External::cast(current)->load();
        break;
      default:
        return current;
    }
  }
  return current;
}

std::optional<Any> cast_object(const Any& value, const Class_Generic& cls) {
  if (cls.isAncestor(raw_class_of(unwrap(value)))) return value;
  return std::nullopt;
}

}  // namespace internal

}  // namespace vesk
