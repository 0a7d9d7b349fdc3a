// Host values as Python source: literals where Python has them, so that the
// text evaluates back to an equal value; a fixed Error where it has none.
#include "entry/python_activity.hpp"
#include "language/renderer.hpp"

#include <algorithm>
#include <vector>

#include "bridge/conversion.hpp"
#include "entry/gil.hpp"
#include "entry/owner_entry.hpp"
#include "proxy/python_proxy.hpp"

namespace vesk::python {
namespace {

// Containers being written on this thread: one met again inside itself is
// written "..." instead of recursing for ever.
thread_local std::vector<const object_value*> t_open_containers;

// Only the first guard for a container pushes it and later pops it. An inner guard for the same
// pointer reports already_open and leaves the stack alone, so pops stay in nesting order.
class open_container {
 public:
  explicit open_container(const object_value* container) : container_(container) {
    already_open_ = std::find(t_open_containers.begin(), t_open_containers.end(), container) != t_open_containers.end();
    if (!already_open_) t_open_containers.push_back(container);
  }
  ~open_container() {
    if (!already_open_) t_open_containers.pop_back();
  }
  open_container(const open_container&) = delete;
  open_container& operator=(const open_container&) = delete;
  bool already_open() const noexcept { return already_open_; }

 private:
  const object_value* container_;
  bool already_open_ = false;
};

// Nested values are written on the native stack: past this depth, or with
// little stack left, the rendering fails as Python's repr does.
constexpr int k_max_render_depth = 10000;
// The number of render_level guards alive on this thread.
constinit thread_local int t_render_depth = 0;

// Each render of a non-None value holds one. The destructor undoes the count even when an
// exception unwinds, so a failed rendering leaves the depth as it found it.
class render_level {
 public:
  render_level() {
    if (t_render_depth >= k_max_render_depth || native_stack_exhausted()) throw_too_deep();
    ++t_render_depth;
  }
  ~render_level() { --t_render_depth; }
  render_level(const render_level&) = delete;
  render_level& operator=(const render_level&) = delete;

  // Also raised by proxied_object, so a RecursionError from Python's repr ends the rendering the
  // same way as a native overflow.
  [[noreturn]] static void throw_too_deep() {
    throw recursion_error("maximum recursion depth exceeded while getting the repr of an object");
  }
};

// Declared ahead because render_items, sequence and object all recurse into it.
Any render(const Any& value);

// Appends the rendering of each item, separated by ", "; the first Error
// ends it.
Any render_items(string_builder& out, const std::vector<Any>& items) {
  bool first = true;
  for (const Any& item : items) {
    if (!first) out.append(u", ");
    first = false;
    Any text = render(item);
    if (Error::cast(text)) return text;
    out.append(*String::cast(text));
  }
  // An empty Any means success; callers test it with is_none.
  return {};
}

Any sequence(const std::vector<Any>& items, std::u16string_view open, std::u16string_view close) {
  string_builder out;
  out.append(open);
  if (Any failed = render_items(out, items); !failed.is_none()) return failed;
  // (x) is just x in parentheses: a one-item tuple needs its comma.
  if (items.size() == 1 && open == u"(") out.append(u',');
  out.append(close);
  return out.toString();
}

// Python's own string literal for the text, so that every quote, backslash
// and control character is escaped exactly as Python reads it back.
Any text_literal(const String& text) {
  // The literal comes from Python's repr of a str, which needs the interpreter.
  if (!Py_IsInitialized()) return Error(String(u"Python is not running."));
  gil_guard gil;
  py_ref python_text = py_ref::steal(to_python(text));
  py_ref literal = py_ref::steal(python_text ? PyObject_Repr(python_text.get()) : nullptr);
  // A pending Python error becomes the Error; otherwise the fixed message is used.
  if (!literal) return fetch_python_error_or(String(u"The text has no Python literal."));
  return from_python(literal.get());
}

Any proxied_object(const Any& instance) {
  if (Py_IsInitialized()) {
    // Enters the interpreter that owns the proxy, not necessarily the main one.
    const owner_entry gil(proxy_owner(instance));
    if (!gil.entered()) return closed_owner_error();
    PyObject* object = proxy_pyobject(instance);
    if (!object) return {};
    py_ref text = py_ref::steal(PyObject_Repr(object));
    // A repr that is not text falls through to the "{qualname}" form, as any other repr failure
    // does.
    if (text) {
      if (auto converted = String::cast(from_python(text.get()))) return *converted;
    } else if (PyErr_ExceptionMatches(PyExc_RecursionError)) {
      // Too deep a nesting through Python fails the whole rendering.
      clear_python_error();
      render_level::throw_too_deep();
    } else {
      clear_python_error();
    }
  }
  return string_builder().append(u"{").append(qualname(instance)).append(u"}").toString();
}

Any object(const Any& value) {
  if (auto cls = Class_Generic::cast(value)) {
    auto module = Module::cast(cls->declaring_context());
    // Only a class whose declaring context is a Module without the internal marker is written as
    // its qualname.
    if (module && !property_of(*module, internal::internal_marker)) return cls->qualname();
    return Error(String(u"Non-reachable class."));
  }
  if (is_python_proxy(value)) return proxied_object(value);
  return string_builder().append(u"{").append(qualname(value)).append(u"}").toString();
}

Any render(const Any& value) {
  // Checked before render_level, so None costs no depth.
  if (value.is_none()) return String(u"None");
  const render_level level;
  const object_value* raw = value.get();
  switch (value.type()) {
    case ObjectType::Boolean:
      // Compared by identity with the shared true value; any other Boolean gives False.
      return String(value.same(Boolean::trueValue()) ? u"True" : u"False");
    case ObjectType::ByteArray: {
      const auto bytes = ByteArray::cast(value);
      if (!bytes || bytes->isEmpty()) return String(u"b''");
      return String(u"b'" + bytes->toString().str() + u"'");
    }
    case ObjectType::Float:
      return Float::cast(value)->toString();
    case ObjectType::Function: {
      const auto function = I_Invokable_Generic::cast(value);
      return String(u"Function: '{}'.").arg(function ? function->name() : String());
    }
    case ObjectType::HashMap: {
      const auto* map = value.as<object_value_hashmap>();
      // A payload of the wrong kind breaks out to the final Error.
      if (!map) break;
      open_container guard(raw);
      // A map that holds itself under key 1 renders as {1: {...}}.
      if (guard.already_open()) return String(u"{...}");
      std::vector<std::pair<Any, Any>> pairs;
      // Items are rendered from this copy; a failure while copying or loading is returned as it
      // is.
      if (Any failed = map->copy_and_load_pairs(pairs); Error::cast(failed)) return failed;
      string_builder out;
      out.append(u'{');
      bool first = true;
      for (const auto& [key, item] : pairs) {
        if (!first) out.append(u", ");
        first = false;
        Any key_text = render(key);
        if (Error::cast(key_text)) return key_text;
        Any item_text = render(item);
        if (Error::cast(item_text)) return item_text;
        out.append(*String::cast(key_text)).append(u": ").append(*String::cast(item_text));
      }
      out.append(u'}');
      return out.toString();
    }
    case ObjectType::HashSet: {
      const auto* set = value.as<object_value_hashset>();
      if (!set) break;
      open_container guard(raw);
      if (guard.already_open()) return String(u"{...}");
      std::vector<Any> items = set->copy_items();
      // {} is an empty dict in Python.
      if (items.empty()) return String(u"set()");
      return sequence(items, u"{", u"}");
    }
    case ObjectType::Integer:
      return display(value);
    case ObjectType::List: {
      const auto* list = value.as<object_value_list>();
      if (!list) break;
      open_container guard(raw);
      if (guard.already_open()) return String(u"[...]");
      std::vector<Any> items;
      if (Any failed = list->copy_and_load_items(items); Error::cast(failed)) return failed;
      return sequence(items, u"[", u"]");
    }
    case ObjectType::Object:
      return object(value);
    case ObjectType::String:
      return text_literal(*String::cast(value));
    case ObjectType::Tuple: {
      const auto* tuple = value.as<object_value_tuple>();
      if (!tuple) break;
      open_container guard(raw);
      if (guard.already_open()) return String(u"(...)");
      std::vector<Any> items;
      if (Any failed = tuple->copy_and_load_items(items); Error::cast(failed)) return failed;
      return sequence(items, u"(", u")");
    }
    case ObjectType::Boxed:
      return Error(String(u"Boxed object."));
    case ObjectType::External:
      return Error(String(u"External object"));
    case ObjectType::Lazy:
      // Lazy values are evaluated, and weak references resolved, then rendered in their place one
      // level deeper.
      if (const auto* lazy = value.as<object_value_lazy>()) return render(lazy->evaluate());
      break;
    case ObjectType::WeakReference:
      if (const auto* weak = value.as<object_value_weak>()) return render(weak->target());
      break;
    case ObjectType::None:
      return String(u"None");
  }
  // Reached by the cases above that break out.
  return Error(String(u"External object."));
}

}  // namespace

Any render_python_code(const Any& value) {
  return guarded([&] { return render(value); });
}

}  // namespace vesk::python
