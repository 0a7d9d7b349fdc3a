/*
 * Provides two wrapper value kinds, each with a built-in class that has only a doc and a module.
 * External wraps an object_value_external built from a loader function, and load goes through it.
 * WeakReference keeps an anchor taken from its target rather than the target itself. Each cast
 * accepts only values of the matching kind, and load and target give None when no such value is
 * underneath.
 */
#include "vesk/external.hpp"

#include <utility>

#include "vesk/builder.hpp"

namespace vesk {

Class_Generic object_value_external::raw_class() const { return External::getClass(); }

External::External(std::function<Any()> loader) : Any(Any(new object_value_external(std::move(loader)))) {}

std::optional<External> External::cast(const Any& value) {
  if (!value.as<object_value_external>()) return std::nullopt;
  return External(value, 0);
}

Class_Generic External::getClass() {
  static const builtin_class cls(u"External", [](object_value_class& target) {
    class_builder_base()
        .add_entry(entry_doc, "A value owned elsewhere, loaded on demand.")
        .add_entry(entry_module, "vesk")
        .apply(target);
  });
  return cls.get();
}

Any External::load() const {
  const auto* external = as<object_value_external>();
  return external ? external->load() : Any();
}

object_value_weak::object_value_weak(const Any& target)
    : anchor_(target.is_none() ? nullptr : target.get()->anchor()) {
  if (anchor_) anchor_->retain();
}

object_value_weak::~object_value_weak() {
  if (anchor_) anchor_->release();
}

Class_Generic object_value_weak::raw_class() const { return WeakReference::getClass(); }

// The target is obtained again through the anchor's lock(); with no anchor the result is None.
Any object_value_weak::target() const noexcept { return anchor_ ? anchor_->lock() : Any(); }

WeakReference::WeakReference(const Any& target) : Any(Any(new object_value_weak(target))) {}

std::optional<WeakReference> WeakReference::cast(const Any& value) {
  if (!value.as<object_value_weak>()) return std::nullopt;
  return WeakReference(value, 0);
}

Class_Generic WeakReference::getClass() {
  static const builtin_class cls(u"WeakReference", [](object_value_class& target) {
    class_builder_base()
        .add_entry(entry_doc, "Refers to a value without keeping it alive.")
        .add_entry(entry_module, "vesk")
        .apply(target);
  });
  return cls.get();
}

Any WeakReference::target() const {
  const auto* weak = as<object_value_weak>();
  return weak ? weak->target() : Any();
}

}  // namespace vesk
