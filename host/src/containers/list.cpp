/*
 * Implements the mutable list value behind List_Generic. object_value_list keeps its items behind
 * lock_, and each read or write holds that lock only briefly, while type checks, error building
 * and key comparisons run outside it. Every write calls changed() under the lock to bump a
 * version, which read_integers reports alongside its batch. Methods that compare items (index_of,
 * remove_one, compare_value, display_text) work on a copy from copy_items, and remove_one takes
 * the lock again to check its find still holds. populate_list registers the script methods, most
 * of them forwarding to these calls.
 */
#include "vesk/list.hpp"

#include <algorithm>
#include <mutex>

#include "vesk/builder.hpp"

namespace vesk {

// Items leaving the list are moved into locals that die after the lock is
// released: dropping the last share of an item may run its finalisers.

object_value_list::object_value_list(Type element, std::vector<Any> items)
    : element_(std::move(element)), items_(std::move(items)) {}

// Untyped lists answer List itself. Otherwise the specialisation is cached in class_. The lock is
// dropped while genericInstance runs, so two threads may both compute it; the note below explains
// why the later store is harmless.
Class_Generic object_value_list::raw_class() const {
  if (element_.isUntyped()) return List_Generic::getClass();
  {
    std::lock_guard guard(lock_);
    if (!class_.is_none()) return class_;
  }
  Class_Generic cls = List_Generic::genericInstance(element_);
  std::lock_guard guard(lock_);
  class_ = cls;  // specialisations are cached, so racing writers agree
  return cls;
}

std::size_t object_value_list::size() const {
  std::lock_guard guard(lock_);
  return items_.size();
}

Any object_value_list::at(std::int64_t index) const {
  {
    std::lock_guard guard(lock_);
    // On an index that normalize_index rejects, the error value is built after the lock is
    // released.
    if (auto position = detail::normalize_index(index, items_.size())) return items_[*position];
  }
  return detail::index_error(index);
}

// Unlike at, takes an unsigned position with no counting from the end, and answers nullopt rather
// than an error value when it is out of range.
std::optional<Any> object_value_list::item(std::size_t index) const {
  std::lock_guard guard(lock_);
  if (index < items_.size()) return items_[index];
  return std::nullopt;
}

// Answers end past the last item. For an Integer item it writes the plain value to integer, so no
// share is taken. For any other item it copies the item into other. The out-parameter that is not
// chosen is left untouched.
object_value_list::read_kind object_value_list::read_item(std::size_t index, std::int64_t& integer,
                                                          Any& other) const {
  std::lock_guard guard(lock_);
  if (index >= items_.size()) return read_kind::end;
  const Any& item = items_[index];
  if (item.type() == ObjectType::Integer) {
    integer = static_cast<const object_value_integer*>(item.get())->value();
    return read_kind::integer;
  }
  other = item;
  return read_kind::other;
}

// Only lock holders write the version: no locked instruction.
void object_value_list::changed() const noexcept {
  // Each change adds one, so a caller that kept the version from read_integers can compare it with
  // a later one to learn whether the list changed in between.
  version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Copies a run of Integer items from start into out, stopping at the first other item, at the end,
// or when out is full. count gives how many were written, and version is read under the same lock,
// so the batch and the version agree. For example, with items 1, 2, "a" and start 0, out gets 1
// and 2, count is 2, and integer is answered. A call with start 2 then answers other with "a".
object_value_list::read_kind object_value_list::read_integers(std::size_t start, std::span<std::int64_t> out,
                                                              std::size_t& count, std::uint64_t& version,
                                                              Any& other) const {
  std::lock_guard guard(lock_);
  version = version_.load(std::memory_order_relaxed);
  count = 0;
  if (start >= items_.size()) return read_kind::end;
  for (std::size_t i = start; i < items_.size() && count < out.size(); ++i, ++count) {
    const Any& item = items_[i];
    if (item.type() != ObjectType::Integer) break;
    out[count] = static_cast<const object_value_integer*>(item.get())->value();
  }
  // count is 0 only when the item at start is not an Integer, since start was checked to be in
  // range.
  if (count > 0) return read_kind::integer;
  other = items_[start];
  return read_kind::other;
}

// The type check runs before the lock. previous is declared before the guard so that the displaced
// item outlives it.
Any object_value_list::set(std::int64_t index, const Any& value) const {
  Any mismatch = detail::check_type(element_, value);
  if (!mismatch.is_none()) return mismatch;
  Any previous;
  {
    std::lock_guard guard(lock_);
    if (auto position = detail::normalize_index(index, items_.size())) {
      previous = std::exchange(items_[*position], value);
      changed();
      return {};
    }
  }
  return detail::index_error(index);
}

Any object_value_list::append(const Any& value) const {
  Any mismatch = detail::check_type(element_, value);
  if (!mismatch.is_none()) return mismatch;
  std::lock_guard guard(lock_);
  items_.push_back(value);
  changed();
  return {};
}

// No type check happens here, so each item must already suit the element type. All items are added
// under one lock, so other threads see either none of them or all of them.
void object_value_list::append_checked(std::vector<Any> items) const {
  std::lock_guard guard(lock_);
  items_.insert(items_.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  changed();
}

Any object_value_list::insert(std::int64_t index, const Any& value) const {
  Any mismatch = detail::check_type(element_, value);
  if (!mismatch.is_none()) return mismatch;
  std::lock_guard guard(lock_);
  const auto count = static_cast<std::int64_t>(items_.size());
  // Indices are clamped rather than rejected. With 3 items, -1 becomes 2, -10 becomes 0, and 7
  // becomes 3, which appends.
  if (index < 0) index = std::max<std::int64_t>(index + count, 0);
  index = std::min(index, count);
  items_.insert(items_.begin() + index, value);
  changed();
  return {};
}

Any object_value_list::remove_at(std::int64_t index, std::int64_t count) const {
  // A negative count is an error. A count that runs past the end stops at the end: index 1 with
  // count 5 on 3 items removes items 1 and 2. A count of 0 with a valid index removes nothing, yet
  // still bumps the version.
  if (count < 0) return Error(String(u"Invalid count: {}.").arg(Integer(count)));
  std::vector<Any> removed;
  {
    std::lock_guard guard(lock_);
    if (auto position = detail::normalize_index(index, items_.size())) {
      const auto first = items_.begin() + static_cast<std::ptrdiff_t>(*position);
      const auto last = first + std::min<std::ptrdiff_t>(count, items_.end() - first);
      // The items are moved into removed before the erase, so their shares are dropped only when
      // removed dies after the lock.
      removed.assign(std::make_move_iterator(first), std::make_move_iterator(last));
      items_.erase(first, last);
      changed();
      return {};
    }
  }
  return detail::index_error(index);
}

// $pop passes -1 by default, which takes the last item. The item is moved out of the vector, so
// its share count is not touched under the lock.
Any object_value_list::pop(std::int64_t index) const {
  {
    std::lock_guard guard(lock_);
    if (auto position = detail::normalize_index(index, items_.size())) {
      const auto where = items_.begin() + static_cast<std::ptrdiff_t>(*position);
      Any item = std::move(*where);
      items_.erase(where);
      changed();
      return item;
    }
  }
  return detail::index_error(index);
}

void object_value_list::clear() const {
  // removed is declared before the guard, so the swapped-out items are destroyed only once the
  // lock is released.
  std::vector<Any> removed;
  std::lock_guard guard(lock_);
  removed.swap(items_);
  changed();
}

int object_value_list::visit_children(child_visitor visit, void* context) const noexcept {
  // Uses try_to_lock and answers 0 with nothing visited when another thread holds the lock, so a
  // visit never blocks. A nonzero answer from visit stops the walk and is returned.
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard) return 0;
  for (const Any& item : items_) {
    if (const int result = visit(item.get(), context)) return result;
  }
  return 0;
}

std::vector<Any> object_value_list::copy_items() const {
  std::lock_guard guard(lock_);
  return items_;
}

// force runs on a copy, so no lock is held. Each item is replaced by the result of force, and the
// first Error stops the walk and is returned, leaving out partly loaded.
Any object_value_list::copy_and_load_items(std::vector<Any>& out) const {
  out = copy_items();
  for (Any& item : out) {
    item = force(std::move(item));
    if (Error::cast(item)) return item;
  }
  return {};
}

std::int64_t object_value_list::index_of(const Any& value, std::int64_t start) const {
  // Compared on a copy: equality may run host code.
  const std::vector<Any> items = copy_items();
  const auto count = static_cast<std::int64_t>(items.size());
  // A negative start counts from the end and is clamped at 0. With 4 items, start -1 looks only at
  // index 3, and -9 looks at all of them. A start past the end finds nothing and answers -1.
  for (std::int64_t i = start < 0 ? std::max<std::int64_t>(start + count, 0) : start; i < count; ++i) {
    if (same_key(items[static_cast<std::size_t>(i)], value)) return i;
  }
  return -1;
}

// Searches a snapshot outside the lock, since same_key may run host code. Under the lock it
// removes the item only if the very same object is still at that position. The call ends only when
// it removes the item or a fresh snapshot no longer contains it.
bool object_value_list::remove_one(const Any& value) const {
  for (;;) {
    const std::vector<Any> snapshot = copy_items();
    const auto found =
        std::find_if(snapshot.begin(), snapshot.end(), [&](const Any& item) { return same_key(item, value); });
    if (found == snapshot.end()) return false;
    const auto position = static_cast<std::size_t>(found - snapshot.begin());
    Any removed;
    std::lock_guard guard(lock_);
    // Removed only while the list still holds that very item there;
    // otherwise it changed meanwhile and the search starts again.
    if (position < items_.size() && items_[position].same(*found)) {
      removed = std::move(items_[position]);
      items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(position));
      changed();
      return true;
    }
  }
}

std::optional<std::u16string> object_value_list::display_text() const {
  // The copy lets the items display without the list's lock held.
  return detail::display_items(this, copy_items(), u"[", u"]").str();
}

// A non-list is unordered. Each side is copied under its own lock in turn, so the two lists are
// never locked together. Any exception from compare_items becomes unordered, as noexcept requires.
std::partial_ordering object_value_list::compare_value(const object_value& other) const noexcept {
  const auto* list = dynamic_cast<const object_value_list*>(&other);
  if (list == nullptr) return std::partial_ordering::unordered;
  try {
    return detail::compare_items(copy_items(), list->copy_items());
  } catch (...) {
    return std::partial_ordering::unordered;
  }
}

// ---------------------------------------------------------------------------

List_Generic::List_Generic(const Type& element, std::vector<Any> items)
    : I_MutableSequence_Generic(Any::make<object_value_list>(element, std::move(items)), 0) {}

std::optional<List_Generic> List_Generic::cast(const Any& value) {
  // Wraps the value only when its object is an object_value_list; anything else answers nullopt.
  if (value.as<object_value_list>() != nullptr) return List_Generic(value, wrap_tag{});
  return std::nullopt;
}

const object_value_list& List_Generic::impl() const noexcept { return *static_cast<const object_value_list*>(get()); }

Class_Generic List_Generic::genericInstance(const Type& element) {
  // List<untyped> is List itself, the class of untyped lists.
  if (element.isUntyped()) return getClass();
  return getClass().genericInstance({element});
}

namespace {

// The element type is the first type parameter of a specialised class. A plain List, or a
// specialisation without parameters, keeps a default-constructed Type.
Any allocate_list(const Class_Generic& cls) {
  Type element;
  if (cls.isSpecialisation()) {
    const std::vector<Type> arguments = cls.parameters();
    if (!arguments.empty()) element = arguments.front();
  }
  return List_Generic(element);
}

void populate_list(object_value_class& target) {
  detail::define_builtin(
      class_builder_base()
          .traits(trait_sequence | trait_generic)
          .type_variables({u"T"})
          .allocator(&allocate_list)
          .add_entry(entry_module, std::u16string(u"vesk"))
          .add_entry(entry_doc, std::string_view("A mutable sequence of items of one element type."))
          .add_entry(entry_bases, I_MutableSequence_Generic::getClass())
          .add_entry(
              entry_methods,
              method_builder_base("$append").signature("value").assign_func(
                  [](const List_Generic& self, const Any& value) -> Any { return self.impl().append(value); }),
              method_builder_base("$at").signature("index").assign_func(
                  [](const List_Generic& self, std::int64_t index) -> Any { return self.impl().at(index); }),
              method_builder_base("$atOr")
                  .signature("index, fallback")
                  .assign_defaults({Any()})
                  .assign_func([](const List_Generic& self, std::int64_t index, const Any& fallback) -> Any {
                    return self.atOr(index, fallback);
                  }),
              method_builder_base("$indexOf")
                  .signature("value, start")
                  .assign_defaults({Integer(0)})
                  .assign_func([](const List_Generic& self, const Any& value, std::int64_t start) -> std::int64_t {
                    return self.impl().index_of(value, start);
                  }),
              method_builder_base("$set").signature("index, value").assign_func(
                  [](const List_Generic& self, std::int64_t index, const Any& value) -> Any {
                    return self.impl().set(index, value);
                  }),
              method_builder_base("$removeAt")
                  .signature("index, count")
                  .assign_defaults({Integer(1)})
                  .assign_func([](const List_Generic& self, std::int64_t index, std::int64_t count) -> Any {
                    return self.impl().remove_at(index, count);
                  }),
              method_builder_base("$removeOne").signature("value").assign_func(
                  [](const List_Generic& self, const Any& value) { return self.impl().remove_one(value); }),
              method_builder_base("$pop").signature("index").assign_defaults({Integer(-1)}).assign_func(
                  [](const List_Generic& self, std::int64_t index) -> Any { return self.impl().pop(index); }),
              method_builder_base("$extend").signature("items").assign_func(
                  [](const List_Generic& self, const I_Iterable_Generic& items) -> Any { return self.extend(items); }),
              method_builder_base("$clear").assign_func([](const List_Generic& self) { self.impl().clear(); }),
              method_builder_base("$appendAt").signature("index, value").assign_func(
                  [](const List_Generic& self, std::int64_t index, const Any& value) -> Any {
                    return self.impl().insert(index, value);
                  }),
              method_builder_base("$contains").signature("value").assign_func(
                  [](const List_Generic& self, const Any& value) { return self.impl().index_of(value) >= 0; }),
              method_builder_base("$iter").assign_func([](const List_Generic& self) { return make_index_iterator(self); }),
              method_builder_base("$concat").signature("other").assign_func(
                  [](const List_Generic& self, const I_Iterable_Generic& other) -> Any {
                    std::vector<Any> items;
                    // The result keeps the receiver's element type. If concatenated answers a
                    // failure, that failure is returned and no list is made.
                    Any failure = detail::concatenated(self.items(), other, self.elementType(), items);
                    if (!failure.is_none()) return failure;
                    return List_Generic(self.elementType(), std::move(items));
                  }))
          .add_entry(entry_properties, property_builder("$$length").assign_getter([](const List_Generic& self) {
            return static_cast<std::int64_t>(self.size());
          })),
      target);
}

}  // namespace

// The builtin_class is a function-local static, so it is constructed once, on the first call, even
// when threads race.
Class_Generic List_Generic::getClass() {
  static builtin_class cls(u"List", &populate_list);
  return cls.get();
}

}  // namespace vesk
