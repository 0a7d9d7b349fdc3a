/*
 * Defines the I_Sequence, I_MutableSequence and I_Tuple interface classes and the wrappers for
 * reading and changing sequences. Each operation tries the fastest route first: a native list or
 * tuple, then an instance's class-level native hook or an implemented member. Failing those, it
 * builds the result from more basic members (length, at, removeAt, appendAt, append), so a class
 * that implements only a few of them still supports the rest. Failures travel as Error values
 * inside the returned Any rather than as exceptions; each step checks with Error::cast or a none
 * status and returns the first failure it meets.
 */
#include "vesk/interfaces.hpp"

#include <algorithm>
#include <array>

#include "vesk/instance.hpp"

// Above this layer (see host/README.md): native lists and tuples are served
// directly, without a member lookup.
#include "vesk/list.hpp"
#include "vesk/tuple.hpp"

#include "interface_support.hpp"

namespace vesk {

using namespace interface_support;

// ---------------------------------------------------------------------------
// I_Sequence, I_MutableSequence, I_Tuple

Class_Generic I_Sequence_Generic::getClass() {
  static builtin_class cls(u"I_Sequence", [](object_value_class& target) {
    detail::define_builtin(interface_builder("An iterable with a length whose items are reached by index.", {u"T"})
                               .add_entry(entry_bases, I_Iterable_Generic::getClass())
                               .add_entry(entry_methods, member("$at", "index"),
                                          member("$atOr", "index, fallback", {Any()}),
                                          member("$indexOf", "value, start", {Integer(0)}))
                               .add_entry(entry_properties, property_builder("$$length")),
                           target);
  });
  return cls.get();
}

std::optional<I_Sequence_Generic> I_Sequence_Generic::cast(const Any& value) {
  // Both native lists and native tuples are accepted without a class check.
  if (auto target = implementing(value, native_list | native_tuple, getClass())) {
    return I_Sequence_Generic(std::move(*target), 0);
  }
  return std::nullopt;
}

Class_Generic I_Sequence_Generic::genericInstance(const Type& element) { return specialise(getClass(), {element}); }

Any I_Sequence_Generic::length() const {
  if (const auto* list = as<object_value_list>()) return Integer(static_cast<std::int64_t>(list->size()));
  // A tuple's length is the count of its items.
  if (const auto* tuple = as<object_value_tuple>()) return Integer(static_cast<std::int64_t>(tuple->items().size()));
  return read_property(*this, ids::length);
}

Any I_Sequence_Generic::at(std::int64_t index) const {
  // Instances are handled first: their class's native at hook wins, and otherwise the $at member
  // is called.
  if (const object_value_instance* instance = get() ? get()->as_instance() : nullptr) {
    if (auto at = instance->instance_class().impl().effective_instance_natives().at) return at(*this, index);
    return call_method(*this, ids::at, {Integer(index)});
  }
  if (const auto* list = as<object_value_list>()) return list->at(index);
  if (const auto* tuple = as<object_value_tuple>()) {
    // normalize_index gives a position inside the tuple or nothing, and nothing becomes an index
    // error.
    const auto position = detail::normalize_index(index, tuple->items().size());
    if (!position) return detail::index_error(index);
    return tuple->items()[*position];
  }
  return call_method(*this, ids::at, {Integer(index)});
}

// Stores the integer in out and returns none on success. A lazy item is forced first, an Error
// item is passed back as it is, and any other value yields a type mismatch naming its qualified
// class, or None.
Any integer_item(const Any& item, std::int64_t& out) {
  Any value = item.type() == ObjectType::Lazy ? force(item) : item;
  if (value.type() == ObjectType::Integer) {
    out = static_cast<const object_value_integer*>(value.get())->value();
    return {};
  }
  if (Error::cast(value)) return value;
  return Error(String(u"Types mismatch: expected Integer, got {}.")
                   .arg(value.is_none() ? String(u"None") : qualname(value)));
}

// Appends to out, so on failure out keeps the integers read before the failing item.
Any I_Sequence_Generic::readIntegers(std::vector<std::int64_t>& out) const {
  if (const object_value_instance* instance = get() ? get()->as_instance() : nullptr) {
    if (auto read = instance->instance_class().impl().effective_instance_natives().read_integers) {
      return read(*this, out);
    }
  }
  // Scratch space that integer_item writes each converted item into.
  std::int64_t value = 0;
  if (const auto* list = as<object_value_list>()) {
    // A run of integers at a time, each under the list's lock: a list that
    // changes meanwhile is read as it is at each run.
    std::array<std::int64_t, 256> run{};
    std::size_t count = 0;
    std::uint64_t version = 0;
    Any other;
    for (std::size_t next = 0;;) {
      // Each call reads from next: it fills run with up to 256 integers and sets count, reports
      // the end, or hands back one non-integer item in other.
      switch (list->read_integers(next, run, count, version, other)) {
        case object_value_list::read_kind::end:
          return {};
        case object_value_list::read_kind::integer:
          // Only the first count slots of run are valid for this run.
          out.insert(out.end(), run.begin(), run.begin() + static_cast<std::ptrdiff_t>(count));
          next += count;
          break;
        case object_value_list::read_kind::other:
          // A non-integer item is forced and converted if possible; anything else stops the read
          // with its error.
          if (Any failure = integer_item(other, value); !failure.is_none()) return failure;
          out.push_back(value);
          ++next;
          break;
      }
    }
  }
  if (const auto* tuple = as<object_value_tuple>()) {
    out.reserve(out.size() + tuple->items().size());
    for (const Any& item : tuple->items()) {
      if (Any failure = integer_item(item, value); !failure.is_none()) return failure;
      out.push_back(value);
    }
    return {};
  }
  // A sequence without a native route is read through length and at, and a length that is not an
  // Integer becomes the error.
  const Any length = force(this->length());
  if (length.type() != ObjectType::Integer) return integer_item(length, value);
  const std::int64_t count = static_cast<const object_value_integer*>(length.get())->value();
  for (std::int64_t i = 0; i < count; ++i) {
    // Reading through at lets instance hooks and members serve each item.
    if (Any failure = integer_item(at(i), value); !failure.is_none()) return failure;
    out.push_back(value);
  }
  return {};
}

Any I_Sequence_Generic::atOr(std::int64_t index, const Any& fallback) const {
  if (const auto* list = as<object_value_list>()) {
    const auto position = detail::normalize_index(index, list->size());
    // An index outside the list gives the fallback, and so does a position where item finds
    // nothing.
    return position ? list->item(*position).value_or(fallback) : fallback;
  }
  // Tuples skip the member lookup and go straight to the generic path below.
  if (as<object_value_tuple>() == nullptr) {
    if (auto method = implemented_method(*this, ids::atOr)) {
      return invoke_method(*this, *method, {Integer(index), fallback});
    }
  }
  std::int64_t count = 0;
  Any status = integer_result(length(), count);
  if (!status.is_none()) return status;
  // A negative length is clamped to zero, so every index then falls outside and the fallback is
  // returned.
  const auto position = detail::normalize_index(index, static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  if (!position) return fallback;
  return at(static_cast<std::int64_t>(*position));
}

Any I_Sequence_Generic::indexOf(const Any& value, int start) const {
  if (const auto* list = as<object_value_list>()) return Integer(list->index_of(value, start));
  if (as<object_value_tuple>() == nullptr) {
    if (auto method = implemented_method(*this, ids::indexOf)) {
      return invoke_method(*this, *method, {value, Integer(start)});
    }
  }
  std::int64_t count = 0;
  Any status = integer_result(length(), count);
  if (!status.is_none()) return status;
  // A negative start counts back from the end: with count 5, a start of -2 begins at 3, and a
  // start of -9 clamps to 0.
  std::int64_t first = start < 0 ? std::max<std::int64_t>(count + start, 0) : start;
  for (std::int64_t i = first; i < count; ++i) {
    Any item = force(at(i));
    if (Error::cast(item)) return item;
    // Items are compared with same_key, and an item that forces to an Error stops the search with
    // that error.
    if (same_key(item, value)) return Integer(i);
  }
  // Not found is reported as -1, the same sentinel removeOne tests for.
  return Integer(-1);
}

Class_Generic I_MutableSequence_Generic::getClass() {
  static builtin_class cls(u"I_MutableSequence", [](object_value_class& target) {
    detail::define_builtin(
        interface_builder("A sequence that can be changed in place.", {u"T"})
            .add_entry(entry_bases, I_Sequence_Generic::getClass())
            .add_entry(entry_methods, member("$set", "index, value"), member("$removeAt", "index, count", {Integer(1)}),
                       member("$removeOne", "value"), member("$pop", "index", {Integer(-1)}),
                       member("$extend", "items"), member("$clear"), member("$appendAt", "index, value"),
                       member("$append", "value")),
        target);
  });
  return cls.get();
}

std::optional<I_MutableSequence_Generic> I_MutableSequence_Generic::cast(const Any& value) {
  // Only native lists pass directly; native tuples are not mutable sequences.
  if (auto target = implementing(value, native_list, getClass())) {
    return I_MutableSequence_Generic(std::move(*target), 0);
  }
  return std::nullopt;
}

Class_Generic I_MutableSequence_Generic::genericInstance(const Type& element) {
  return specialise(getClass(), {element});
}

Any I_MutableSequence_Generic::set(std::int64_t index, const Any& value) const {
  if (const auto* list = as<object_value_list>()) return list->set(index, value);
  return call_method(*this, ids::set, {Integer(index), value});
}

Any I_MutableSequence_Generic::removeAt(std::int64_t index, std::int64_t count) const {
  if (const auto* list = as<object_value_list>()) return list->remove_at(index, count);
  return call_method(*this, ids::removeAt, {Integer(index), Integer(count)});
}

Any I_MutableSequence_Generic::removeOne(const Any& value) const {
  if (const auto* list = as<object_value_list>()) return Boolean(list->remove_one(value));
  if (auto method = implemented_method(*this, ids::removeOne)) return invoke_method(*this, *method, {value});
  std::int64_t position = 0;
  // Finds the first match through indexOf and removes just that item; a result of -1 means nothing
  // was removed.
  Any status = integer_result(indexOf(value), position);
  if (!status.is_none()) return status;
  if (position < 0) return Boolean(false);
  Any removed = removeAt(position, 1);
  if (Error::cast(removed)) return removed;
  return Boolean(true);
}

Any I_MutableSequence_Generic::pop(std::int64_t index) const {
  if (const auto* list = as<object_value_list>()) return list->pop(index);
  if (auto method = implemented_method(*this, ids::pop)) return invoke_method(*this, *method, {Integer(index)});
  std::int64_t count = 0;
  Any status = integer_result(length(), count);
  if (!status.is_none()) return status;
  const auto position = detail::normalize_index(index, static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  if (!position) return detail::index_error(index);
  // The item is read before removeAt runs, so the value returned is the one that was at that
  // position.
  Any item = at(static_cast<std::int64_t>(*position));
  if (Error::cast(item)) return item;
  Any removed = removeAt(static_cast<std::int64_t>(*position), 1);
  if (Error::cast(removed)) return removed;
  return item;
}

Any I_MutableSequence_Generic::extend(const Any& items) const {
  if (const auto* list = as<object_value_list>()) {
    // Collected first: extending a list by itself sees its old items only,
    // and a mismatching item leaves the list unchanged.
    std::vector<Any> collected;
    Any status = collect(items, list->element_type(), collected);
    if (!status.is_none()) return status;
    list->append_checked(std::move(collected));
    return {};
  }
  if (auto method = implemented_method(*this, ids::extend)) return invoke_method(*this, *method, {items});
  // Each item goes through append, which uses $append when present and otherwise appendAt at the
  // current length.
  return add_each(items, [this](const Any& item) { return append(item); });
}

Any I_MutableSequence_Generic::clear() const {
  if (const auto* list = as<object_value_list>()) {
    list->clear();
    return {};
  }
  if (auto method = implemented_method(*this, ids::clear)) return invoke_method(*this, *method, {});
  std::int64_t count = 0;
  Any status = integer_result(length(), count);
  // An error is returned as it is, and an empty sequence returns the none status without calling
  // removeAt.
  if (!status.is_none() || count <= 0) return status;
  // Everything is removed in one removeAt call from index 0.
  return removeAt(0, count);
}

Any I_MutableSequence_Generic::appendAt(std::int64_t index, const Any& value) const {
  if (const auto* list = as<object_value_list>()) return list->insert(index, value);
  return call_method(*this, ids::appendAt, {Integer(index), value});
}

Any I_MutableSequence_Generic::append(const Any& value) const {
  if (const auto* list = as<object_value_list>()) return list->append(value);
  if (auto method = implemented_method(*this, ids::append)) return invoke_method(*this, *method, {value});
  std::int64_t count = 0;
  Any status = integer_result(length(), count);
  if (!status.is_none()) return status;
  // Inserting at index count, one past the last item, places the value at the end.
  return appendAt(count, value);
}

Class_Generic I_Tuple_Generic::getClass() {
  static builtin_class cls(u"I_Tuple", [](object_value_class& target) {
    // I_Tuple adds no members of its own; it only narrows I_Sequence to immutable, fixed-size
    // values.
    detail::define_builtin(interface_builder("An immutable sequence of a fixed size.", {u"T"})
                               .add_entry(entry_bases, I_Sequence_Generic::getClass()),
                           target);
  });
  return cls.get();
}

std::optional<I_Tuple_Generic> I_Tuple_Generic::cast(const Any& value) {
  if (auto target = implementing(value, native_tuple, getClass())) return I_Tuple_Generic(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic I_Tuple_Generic::genericInstance(const std::vector<Type>& elements) {
  // Takes one type per position, unlike the single element type of the other sequence interfaces.
  return specialise(getClass(), elements);
}

}  // namespace vesk
