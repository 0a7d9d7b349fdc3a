/*
 * Builds the text shown for any value, trying in turn: None, a display protocol member's String
 * answer, the value's own display text, bracketed items for lists, tuples, sets and maps, a
 * function's name, the unwrapped value of wrapper kinds, and finally a class name. Containers
 * recurse through display for each item. Each call raises a thread-local depth counter through
 * depth_guard, so a container that holds itself ends in "..." instead of recursing forever.
 */
#include "vesk/reflection.hpp"

// Above this layer (see host/README.md): containers show their items.
#include "vesk/hashmap.hpp"
#include "vesk/hashset.hpp"
#include "vesk/list.hpp"
#include "vesk/tuple.hpp"

#include "reflection_support.hpp"

namespace vesk {

using namespace reflection_support;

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
  // The first call runs at depth 1, so the 65th nested level is the first to show "..." instead of
  // its contents.
  bool too_deep() const noexcept { return g_display_depth > 64; }
};

// Items are separated by ", " with none before the first; an empty vector gives an empty string,
// so an empty list shows as [].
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
    // An answer that is not a String is ignored, and the steps below are tried as if there were no
    // protocol member.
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
      // Wrapper kinds show what internal::unwrap gives them, going through display again so the
      // depth limit still counts them.
      return display(internal::unwrap(value));
    case ObjectType::Boxed:
      return String(u"Boxed<" + raw_class_of(value).name().str() + u">");
    default:
      break;
  }
  // A class shows its own qualified name; any other value falls back to its class's qualified name
  // inside braces.
  if (auto cls = Class_Generic::cast(value)) return cls->qualname();
  return String(u"{" + raw_class_of(value).qualname().str() + u"}");
}

String qualname(const Any& value) {
  // A class value names itself here rather than the class it is an instance of.
  if (auto cls = Class_Generic::cast(value)) return cls->qualname();
  return raw_class_of(value).qualname();
}

}  // namespace vesk
