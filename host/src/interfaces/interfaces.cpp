#include "vesk/interfaces.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "vesk/builder.hpp"
#include "vesk/hashmap.hpp"
#include "vesk/hashset.hpp"
#include "vesk/instance.hpp"
#include "vesk/list.hpp"
#include "vesk/tuple.hpp"

namespace vesk {

namespace ids {
const method_ident_untyped iter("$iter"), next("$next"), contains("$contains"), at("$at"), atOr("$atOr"),
    indexOf("$indexOf"), set("$set"), removeAt("$removeAt"), removeOne("$removeOne"), pop("$pop"),
    extend("$extend"), clear("$clear"), appendAt("$appendAt"), append("$append"), get("$get"), remove("$remove"),
    setChecked("$setChecked"), insert("$insert"), invoke("$invoke"), tryInto("$tryInto");
const property_ident_untyped length("$$length"), keys("$$keys"), values("$$values"), keysType("$$keysType"),
    valuesType("$$valuesType"), signature("$$signature"), resultType("$$resultType"),
    parameterCount("$$parameterCount"), independent("$$independent"), doc("$$doc"), name("$$name"),
    code("$$code");
}  // namespace ids

// ---------------------------------------------------------------------------
// Shared helpers

namespace detail {

Any concatenated(std::vector<Any> head, const I_Iterable_Generic& tail, const Type& element, std::vector<Any>& out) {
  Any collected = tail.collectImpl(element);
  auto list = List_Generic::cast(collected);
  if (!list) return collected;
  std::vector<Any> more = list->items();
  head.insert(head.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  out = std::move(head);
  return {};
}


void define_builtin(const class_builder_base& builder, object_value_class& target) {
  const Any result = builder.apply(target);
  if (auto error = Error::cast(result)) {
    std::fprintf(stderr, "vesk: malformed built-in class: %s\n", error->message().toUTF8().c_str());
    std::abort();
  }
}

std::optional<std::size_t> normalize_index(std::int64_t index, std::size_t size) noexcept {
  const auto count = static_cast<std::int64_t>(size);
  if (index < 0) index += count;
  if (index < 0 || index >= count) return std::nullopt;
  return static_cast<std::size_t>(index);
}

Error index_error(std::int64_t index) { return Error(String(u"Index out of range: {}.").arg(Integer(index))); }

Any check_type(const Type& type, const Any& value) {
  if (type.isUntyped() || type.accepts(value)) return {};
  return Error(String(u"Types mismatch: expected {}, got {}.").arg(type.toString(), qualname(value)));
}

std::partial_ordering compare_items(const std::vector<Any>& a, const std::vector<Any>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const std::int64_t order = compare_objects(a[i], b[i]);
    if (order != 0) return order < 0 ? std::partial_ordering::less : std::partial_ordering::greater;
  }
  return a.size() <=> b.size();
}

String display_items(const object_value* owner, const std::vector<Any>& items, std::u16string_view open,
                     std::u16string_view close, std::u16string_view pair_separator) {
  // Containers being shown on this thread, to cut cycles short.
  thread_local std::vector<const object_value*> showing;
  string_builder out;
  out.append(open);
  if (std::find(showing.begin(), showing.end(), owner) != showing.end()) {
    out.append(u"...").append(close);
    return out.toString();
  }
  showing.push_back(owner);
  struct unmark {
    ~unmark() { showing.pop_back(); }
  } guard;
  const std::size_t step = pair_separator.empty() ? 1 : 2;
  for (std::size_t i = 0; i + step <= items.size(); i += step) {
    if (i != 0) out.append(u", ");
    out.append(display(items[i]));
    if (step == 2) out.append(pair_separator).append(display(items[i + 1]));
  }
  out.append(close);
  return out.toString();
}

}  // namespace detail

namespace {

std::u16string vesk_module() { return u"vesk"; }

// A member declared without a body; parameter names (after self) and the
// defaults of the trailing ones let reflection show it.
method_builder_base member(std::string_view name, std::string_view parameters = {},
                           std::vector<Any> defaults = {}) {
  method_builder_base builder(name);
  if (!parameters.empty()) builder.signature(parameters);
  if (!defaults.empty()) builder.assign_defaults(std::move(defaults));
  return builder;
}

class_builder_base interface_builder(std::string_view doc, std::vector<String> type_variables = {}) {
  class_builder_base builder;
  builder.traits(trait_interface | (type_variables.empty() ? 0 : trait_generic));
  if (!type_variables.empty()) builder.type_variables(std::move(type_variables));
  builder.add_entry(entry_module, vesk_module());
  builder.add_entry(entry_doc, doc);
  return builder;
}

// A specialisation; all-untyped arguments denote the definition itself, so
// that I_Iterable<untyped> accepts every iterable.
Class_Generic specialise(const Class_Generic& definition, const std::vector<Type>& arguments) {
  if (std::all_of(arguments.begin(), arguments.end(), [](const Type& type) { return type.isUntyped(); })) {
    return definition;
  }
  return definition.genericInstance(arguments);
}

constexpr unsigned native_list = 1;
constexpr unsigned native_map = 2;
constexpr unsigned native_set = 4;
constexpr unsigned native_tuple = 8;
constexpr unsigned native_any = native_list | native_map | native_set | native_tuple;

unsigned native_kind(ObjectType type) noexcept {
  switch (type) {
    case ObjectType::List:
      return native_list;
    case ObjectType::HashMap:
      return native_map;
    case ObjectType::HashSet:
      return native_set;
    case ObjectType::Tuple:
      return native_tuple;
    default:
      return 0;
  }
}

// Lazy values, weak references and external values stand for another value;
// the handles hold that value.
Any resolved(const Any& value) {
  switch (value.type()) {
    case ObjectType::Lazy:
    case ObjectType::WeakReference:
    case ObjectType::External:
      return internal::unwrap(value);
    default:
      return value;
  }
}

// The resolved value when it implements the interface. Native containers are
// decided by kind, without a class lookup.
std::optional<Any> implementing(const Any& value, unsigned natives, const Class_Generic& interface) {
  Any target = resolved(value);
  if (target.is_none()) return std::nullopt;
  if (const unsigned kind = native_kind(target.type())) {
    if ((kind & natives) != 0) return target;
    return std::nullopt;
  }
  // A class object implements nothing of what its instances implement.
  if (interface.isAncestor(raw_class_of(target))) return target;
  return std::nullopt;
}

// An exact type test: the abstract function type is final, and this avoids
// a dynamic_cast on every interface call.
bool is_abstract(const Any& function) {
  return function.type() == ObjectType::Function && typeid(*function.get()) == typeid(object_value_abstract_function);
}

// The method unless it is missing or only declared.
std::optional<I_Invokable_Generic> implemented_method(const Any& self, const method_ident_untyped& ident) {
  auto method = method_of(self, ident);
  if (!method || is_abstract(*method)) return std::nullopt;
  return method;
}

Any invoke_method(const Any& self, const I_Invokable_Generic& method, std::vector<Any> arguments) {
  if (method.isIndependent()) return method.invokeWith(arguments);
  // Interface methods take few arguments: the receiver goes in front
  // without a second allocation.
  constexpr std::size_t inline_capacity = 4;
  if (arguments.size() < inline_capacity) {
    std::array<Any, inline_capacity> with_self;
    with_self[0] = self;
    std::move(arguments.begin(), arguments.end(), with_self.begin() + 1);
    return method.invokeWith(std::span<const Any>(with_self.data(), arguments.size() + 1));
  }
  arguments.insert(arguments.begin(), self);
  return method.invokeWith(arguments);
}

Any call_method(const Any& self, const method_ident_untyped& ident, std::vector<Any> arguments) {
  auto method = implemented_method(self, ident);
  if (!method) return error_method_not_found(self, ident);
  return invoke_method(self, *method, std::move(arguments));
}

std::optional<Property> readable_property(const Any& self, const property_ident_untyped& ident) {
  auto property = property_of(self, ident);
  if (!property) return std::nullopt;
  const Any getter = property->getter();
  if (getter.is_none() || is_abstract(getter)) return std::nullopt;
  return property;
}

Any read_property(const Any& self, const property_ident_untyped& ident) {
  auto property = readable_property(self, ident);
  if (!property) return error_method_not_found(self, method_ident_untyped::literal(ident.utf8()));
  return property->get(self);
}

String text_property(const Any& self, const property_ident_untyped& ident) {
  auto property = readable_property(self, ident);
  if (!property) return {};
  if (auto text = String::cast(force(property->get(self)))) return *text;
  return {};
}

// Stores the Integer a member answered in `out`: None, or the Error to pass on.
Any integer_result(const Any& result, std::int64_t& out) {
  Any value = force(result);
  if (Error::cast(value)) return value;
  auto integer = Integer::cast(value);
  if (!integer) return error_cast(value, Integer::getClass());
  out = integer->value();
  return {};
}

// Feeds each item to `visit` until it answers false: None, or the Error that
// ended the iteration.
template <class F>
Any for_each_item(const I_Iterable_Generic& iterable, F&& visit) {
  Any started = force(iterable.iter());
  if (Error::cast(started)) return started;
  auto iterator = I_Iterator_Generic::cast(started);
  if (!iterator) return error_cast(started, I_Iterator_Generic::getClass());
  for (;;) {
    Any item = iterator->next();
    if (StopIteration::cast(item)) return {};
    if (Error::cast(item)) return item;
    if (!visit(std::move(item))) return {};
  }
}

// Adds every item of `items` with `add`; the first Error ends it.
template <class Add>
Any add_each(const Any& items, Add add) {
  auto iterable = I_Iterable_Generic::cast(items);
  if (!iterable) return error_cast(items, I_Iterable_Generic::getClass());
  Any failure;
  Any status = for_each_item(*iterable, [&](const Any& item) {
    Any added = add(item);
    if (Error::cast(added)) failure = std::move(added);
    return failure.is_none();
  });
  return failure.is_none() ? status : failure;
}

// The items of any iterable, forced and checked against the element type.
Any collect(const Any& items, const Type& element, std::vector<Any>& out) {
  auto iterable = I_Iterable_Generic::cast(items);
  if (!iterable) return error_cast(items, I_Iterable_Generic::getClass());
  Any collected = iterable->collectImpl(element);
  if (Error::cast(collected)) return collected;
  out = List_Generic::cast(collected)->items();
  return {};
}

// ---------------------------------------------------------------------------
// Iterators

class snapshot_iterator final : public object_value_iterator {
 public:
  explicit snapshot_iterator(std::vector<Any> items) : items_(std::move(items)) {}
  Any next() const override {
    const std::size_t position = position_.fetch_add(1, std::memory_order_relaxed);
    if (position >= items_.size()) {
      position_.store(items_.size(), std::memory_order_relaxed);
      return StopIteration();
    }
    return items_[position];
  }

 private:
  std::vector<Any> items_;
  mutable std::atomic<std::size_t> position_{0};
};

// Walks the live sequence, as Python's list iterator does: items appended
// before the end is reached are seen; once past the end it stays there.
class index_iterator final : public object_value_iterator {
 public:
  index_iterator(Any sequence, std::optional<I_Sequence_Generic> generic)
      : sequence_(std::move(sequence)), generic_(std::move(generic)) {}
  Any next() const override {
    if (done_.load(std::memory_order_acquire)) return StopIteration();
    const std::size_t position = position_.fetch_add(1, std::memory_order_relaxed);
    std::optional<Any> item;
    if (const auto* list = sequence_.as<object_value_list>()) {
      item = list->item(position);
    } else if (const auto* tuple = sequence_.as<object_value_tuple>()) {
      if (position < tuple->items().size()) item = tuple->items()[position];
    } else {
      std::int64_t length = 0;
      Any status = integer_result(generic_->length(), length);
      if (!status.is_none()) return status;
      if (static_cast<std::int64_t>(position) < length) return generic_->at(static_cast<std::int64_t>(position));
    }
    if (!item) {
      done_.store(true, std::memory_order_release);
      return StopIteration();
    }
    return std::move(*item);
  }

 private:
  Any sequence_;
  std::optional<I_Sequence_Generic> generic_;  // set unless a list or tuple
  mutable std::atomic<std::size_t> position_{0};
  mutable std::atomic<bool> done_{false};
};

}  // namespace

Class_Generic object_value_iterator::getClass() {
  static builtin_class cls(u"Iterator", [](object_value_class& target) {
    detail::define_builtin(
        class_builder_base()
            .add_entry(entry_module, vesk_module())
            .add_entry(entry_doc, std::string_view("Iterator over a native container or sequence."))
            .add_entry(entry_bases, I_Iterator_Generic::getClass())
            .add_entry(entry_methods, method_builder_base("$next").assign_func([](const Any& self) -> Any {
              if (const auto* iterator = self.as<object_value_iterator>()) return iterator->next();
              return error_method_not_found(self, ids::next);
            })),
        target);
  });
  return cls.get();
}

Class_Generic object_value_iterator::raw_class() const { return getClass(); }

Any make_snapshot_iterator(std::vector<Any> items) { return Any::make<snapshot_iterator>(std::move(items)); }

Any make_index_iterator(Any sequence) {
  std::optional<I_Sequence_Generic> generic;
  if (sequence.as<object_value_list>() == nullptr && sequence.as<object_value_tuple>() == nullptr) {
    generic = I_Sequence_Generic::cast(sequence);
    if (!generic) return error_cast(sequence, I_Sequence_Generic::getClass());
  }
  return Any::make<index_iterator>(std::move(sequence), std::move(generic));
}

// ---------------------------------------------------------------------------
// I_Iterable, I_Iterator

Class_Generic I_Iterable_Generic::getClass() {
  static builtin_class cls(u"I_Iterable", [](object_value_class& target) {
    detail::define_builtin(interface_builder("Values whose items can be walked with an iterator.", {u"T"})
                               .add_entry(entry_methods, member("$iter"), member("$contains", "value")),
                           target);
  });
  return cls.get();
}

std::optional<I_Iterable_Generic> I_Iterable_Generic::cast(const Any& value) {
  if (auto target = implementing(value, native_any, getClass())) return I_Iterable_Generic(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic I_Iterable_Generic::genericInstance(const Type& element) { return specialise(getClass(), {element}); }

List_Generic I_Iterable_Generic::createInstance(const Type& element) { return List_Generic(element); }

Any I_Iterable_Generic::iter() const {
  if (as<object_value_list>() || as<object_value_tuple>()) return make_index_iterator(*this);
  if (const auto* map = as<object_value_hashmap>()) return make_snapshot_iterator(map->copy_keys());
  if (const auto* set = as<object_value_hashset>()) return make_snapshot_iterator(set->copy_items());
  if (auto method = implemented_method(*this, ids::iter)) return invoke_method(*this, *method, {});
  // A sequence that only knows its length and items is walked by index.
  if (I_Sequence_Generic::cast(*this)) return make_index_iterator(*this);
  return error_method_not_found(*this, ids::iter);
}

Any I_Iterable_Generic::contains(const Any& value) const {
  if (const auto* list = as<object_value_list>()) return Boolean(list->index_of(value) >= 0);
  if (const auto* tuple = as<object_value_tuple>()) {
    const auto& items = tuple->items();
    return Boolean(std::any_of(items.begin(), items.end(), [&](const Any& item) { return same_key(item, value); }));
  }
  if (const auto* map = as<object_value_hashmap>()) return Boolean(map->contains(value));
  if (const auto* set = as<object_value_hashset>()) return Boolean(set->contains(value));
  if (auto method = implemented_method(*this, ids::contains)) return invoke_method(*this, *method, {value});
  bool found = false;
  Any status = for_each_item(*this, [&](Any item) {
    found = same_key(force(std::move(item)), value);
    return !found;
  });
  if (!status.is_none()) return status;
  return Boolean(found);
}

Any I_Iterable_Generic::collectImpl(const Type& element) const {
  std::vector<Any> items;
  Any status;
  if (const auto* list = as<object_value_list>()) {
    status = list->copy_and_load_items(items);
  } else if (const auto* tuple = as<object_value_tuple>()) {
    status = tuple->copy_and_load_items(items);
  } else {
    Any failure;
    status = for_each_item(*this, [&](Any item) {
      Any forced = force(std::move(item));
      if (Error::cast(forced)) {
        failure = std::move(forced);
        return false;
      }
      items.push_back(std::move(forced));
      return true;
    });
    if (!failure.is_none()) return failure;
  }
  if (!status.is_none()) return status;
  if (!element.isUntyped()) {
    for (const Any& item : items) {
      Any mismatch = detail::check_type(element, item);
      if (!mismatch.is_none()) return mismatch;
    }
  }
  return List_Generic(element, std::move(items));
}

Class_Generic I_Iterator_Generic::getClass() {
  static builtin_class cls(u"I_Iterator", [](object_value_class& target) {
    detail::define_builtin(
        interface_builder("Gives the items of an iteration one by one, then StopIteration.", {u"T"})
            .add_entry(entry_methods, member("$next")),
        target);
  });
  return cls.get();
}

std::optional<I_Iterator_Generic> I_Iterator_Generic::cast(const Any& value) {
  if (auto target = implementing(value, 0, getClass())) return I_Iterator_Generic(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic I_Iterator_Generic::genericInstance(const Type& element) { return specialise(getClass(), {element}); }

Any I_Iterator_Generic::next() const {
  // Instances of classes are never native iterators: no cast for them.
  if (const object_value_instance* instance = get() ? get()->as_instance() : nullptr) {
    if (auto next = instance->instance_class().impl().effective_instance_natives().next) return next(*this);
  } else if (const auto* iterator = as<object_value_iterator>()) {
    return iterator->next();
  }
  return call_method(*this, ids::next, {});
}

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
  if (auto target = implementing(value, native_list | native_tuple, getClass())) {
    return I_Sequence_Generic(std::move(*target), 0);
  }
  return std::nullopt;
}

Class_Generic I_Sequence_Generic::genericInstance(const Type& element) { return specialise(getClass(), {element}); }

Any I_Sequence_Generic::length() const {
  if (const auto* list = as<object_value_list>()) return Integer(static_cast<std::int64_t>(list->size()));
  if (const auto* tuple = as<object_value_tuple>()) return Integer(static_cast<std::int64_t>(tuple->items().size()));
  return read_property(*this, ids::length);
}

Any I_Sequence_Generic::at(std::int64_t index) const {
  if (const object_value_instance* instance = get() ? get()->as_instance() : nullptr) {
    if (auto at = instance->instance_class().impl().effective_instance_natives().at) return at(*this, index);
    return call_method(*this, ids::at, {Integer(index)});
  }
  if (const auto* list = as<object_value_list>()) return list->at(index);
  if (const auto* tuple = as<object_value_tuple>()) {
    const auto position = detail::normalize_index(index, tuple->items().size());
    if (!position) return detail::index_error(index);
    return tuple->items()[*position];
  }
  return call_method(*this, ids::at, {Integer(index)});
}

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

Any I_Sequence_Generic::readIntegers(std::vector<std::int64_t>& out) const {
  if (const object_value_instance* instance = get() ? get()->as_instance() : nullptr) {
    if (auto read = instance->instance_class().impl().effective_instance_natives().read_integers) {
      return read(*this, out);
    }
  }
  std::int64_t value = 0;
  if (const auto* list = as<object_value_list>()) {
    // A run of integers at a time, each under the list's lock: a list that
    // changes meanwhile is read as it is at each run.
    std::array<std::int64_t, 256> run{};
    std::size_t count = 0;
    std::uint64_t version = 0;
    Any other;
    for (std::size_t next = 0;;) {
      switch (list->read_integers(next, run, count, version, other)) {
        case object_value_list::read_kind::end:
          return {};
        case object_value_list::read_kind::integer:
          out.insert(out.end(), run.begin(), run.begin() + static_cast<std::ptrdiff_t>(count));
          next += count;
          break;
        case object_value_list::read_kind::other:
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
  const Any length = force(this->length());
  if (length.type() != ObjectType::Integer) return integer_item(length, value);
  const std::int64_t count = static_cast<const object_value_integer*>(length.get())->value();
  for (std::int64_t i = 0; i < count; ++i) {
    if (Any failure = integer_item(at(i), value); !failure.is_none()) return failure;
    out.push_back(value);
  }
  return {};
}

Any I_Sequence_Generic::atOr(std::int64_t index, const Any& fallback) const {
  if (const auto* list = as<object_value_list>()) {
    const auto position = detail::normalize_index(index, list->size());
    return position ? list->item(*position).value_or(fallback) : fallback;
  }
  if (as<object_value_tuple>() == nullptr) {
    if (auto method = implemented_method(*this, ids::atOr)) {
      return invoke_method(*this, *method, {Integer(index), fallback});
    }
  }
  std::int64_t count = 0;
  Any status = integer_result(length(), count);
  if (!status.is_none()) return status;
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
  std::int64_t first = start < 0 ? std::max<std::int64_t>(count + start, 0) : start;
  for (std::int64_t i = first; i < count; ++i) {
    Any item = force(at(i));
    if (Error::cast(item)) return item;
    if (same_key(item, value)) return Integer(i);
  }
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
  if (!status.is_none() || count <= 0) return status;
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
  return appendAt(count, value);
}

Class_Generic I_Tuple_Generic::getClass() {
  static builtin_class cls(u"I_Tuple", [](object_value_class& target) {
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
  return specialise(getClass(), elements);
}

// ---------------------------------------------------------------------------
// I_Map, I_MutableMap

Class_Generic I_Map_Generic::getClass() {
  static builtin_class cls(u"I_Map", [](object_value_class& target) {
    detail::define_builtin(
        interface_builder("A map from keys to values; iterating it gives the keys.", {u"K", u"V"})
            .add_entry(entry_bases, I_Iterable_Generic::getClass())
            .add_entry(entry_methods, member("$get", "key, fallback", {Any()}), member("$contains", "key"))
            .add_entry(entry_properties, property_builder("$$keys"), property_builder("$$values"),
                       property_builder("$$length"), property_builder("$$keysType"),
                       property_builder("$$valuesType")),
        target);
  });
  return cls.get();
}

std::optional<I_Map_Generic> I_Map_Generic::cast(const Any& value) {
  if (auto target = implementing(value, native_map, getClass())) return I_Map_Generic(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic I_Map_Generic::genericInstance(const Type& key, const Type& value) {
  return specialise(getClass(), {key, value});
}

HashMap_Generic I_Map_Generic::createInstance(const Type& key, const Type& value) {
  return HashMap_Generic(key, value);
}

Any I_Map_Generic::get(const Any& key, const Any& fallback) const {
  if (const auto* map = as<object_value_hashmap>()) return map->find(key).value_or(fallback);
  return call_method(*this, ids::get, {key, fallback});
}

Any I_Map_Generic::contains(const Any& key) const {
  if (const auto* map = as<object_value_hashmap>()) return Boolean(map->contains(key));
  return call_method(*this, ids::contains, {key});
}

Any I_Map_Generic::keys() const {
  if (const auto* map = as<object_value_hashmap>()) return List_Generic(map->key_type(), map->copy_keys());
  return read_property(*this, ids::keys);
}

Any I_Map_Generic::values() const {
  if (const auto* map = as<object_value_hashmap>()) return List_Generic(map->value_type(), map->copy_values());
  return read_property(*this, ids::values);
}

Any I_Map_Generic::length() const {
  if (const auto* map = as<object_value_hashmap>()) return Integer(static_cast<std::int64_t>(map->size()));
  return read_property(*this, ids::length);
}

Any I_Map_Generic::keysType() const {
  if (const auto* map = as<object_value_hashmap>()) return map->key_type();
  return read_property(*this, ids::keysType);
}

Any I_Map_Generic::valuesType() const {
  if (const auto* map = as<object_value_hashmap>()) return map->value_type();
  return read_property(*this, ids::valuesType);
}

Class_Generic I_MutableMap_Generic::getClass() {
  static builtin_class cls(u"I_MutableMap", [](object_value_class& target) {
    detail::define_builtin(interface_builder("A map that can be changed in place.", {u"K", u"V"})
                               .add_entry(entry_bases, I_Map_Generic::getClass())
                               .add_entry(entry_methods, member("$set", "key, value"),
                                          member("$setChecked", "key, value"), member("$remove", "key"),
                                          member("$clear")),
                           target);
  });
  return cls.get();
}

std::optional<I_MutableMap_Generic> I_MutableMap_Generic::cast(const Any& value) {
  if (auto target = implementing(value, native_map, getClass())) return I_MutableMap_Generic(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic I_MutableMap_Generic::genericInstance(const Type& key, const Type& value) {
  return specialise(getClass(), {key, value});
}

Any I_MutableMap_Generic::set(const Any& key, const Any& value) const {
  if (const auto* map = as<object_value_hashmap>()) {
    map->set(key, value);
    return {};
  }
  return call_method(*this, ids::set, {key, value});
}

Any I_MutableMap_Generic::setChecked(const Any& key, const Any& value) const {
  if (const auto* map = as<object_value_hashmap>()) return map->set_checked(key, value);
  if (auto method = implemented_method(*this, ids::setChecked)) return invoke_method(*this, *method, {key, value});
  const std::array<std::pair<const property_ident_untyped*, const Any*>, 2> checks{
      {{&ids::keysType, &key}, {&ids::valuesType, &value}}};
  for (const auto& [ident, checked] : checks) {
    auto property = readable_property(*this, *ident);
    if (!property) continue;
    if (auto type = Type::cast(force(property->get(*this)))) {
      Any mismatch = detail::check_type(*type, *checked);
      if (!mismatch.is_none()) return mismatch;
    }
  }
  return set(key, value);
}

Any I_MutableMap_Generic::remove(const Any& key) const {
  if (const auto* map = as<object_value_hashmap>()) return Boolean(map->remove(key).has_value());
  return call_method(*this, ids::remove, {key});
}

Any I_MutableMap_Generic::clear() const {
  if (const auto* map = as<object_value_hashmap>()) {
    map->clear();
    return {};
  }
  return call_method(*this, ids::clear, {});
}

// ---------------------------------------------------------------------------
// I_Set, I_MutableSet

Class_Generic I_Set_Generic::getClass() {
  static builtin_class cls(u"I_Set", [](object_value_class& target) {
    detail::define_builtin(interface_builder("A collection of distinct values.", {u"T"})
                               .add_entry(entry_bases, I_Iterable_Generic::getClass())
                               .add_entry(entry_properties, property_builder("$$length")),
                           target);
  });
  return cls.get();
}

std::optional<I_Set_Generic> I_Set_Generic::cast(const Any& value) {
  if (auto target = implementing(value, native_set, getClass())) return I_Set_Generic(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic I_Set_Generic::genericInstance(const Type& element) { return specialise(getClass(), {element}); }

Any I_Set_Generic::length() const {
  if (const auto* set = as<object_value_hashset>()) return Integer(static_cast<std::int64_t>(set->size()));
  return read_property(*this, ids::length);
}

Class_Generic I_MutableSet_Generic::getClass() {
  static builtin_class cls(u"I_MutableSet", [](object_value_class& target) {
    detail::define_builtin(interface_builder("A set that can be changed in place.", {u"T"})
                               .add_entry(entry_bases, I_Set_Generic::getClass())
                               .add_entry(entry_methods, member("$insert", "value"), member("$remove", "value"),
                                          member("$extend", "items"), member("$clear")),
                           target);
  });
  return cls.get();
}

std::optional<I_MutableSet_Generic> I_MutableSet_Generic::cast(const Any& value) {
  if (auto target = implementing(value, native_set, getClass())) return I_MutableSet_Generic(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic I_MutableSet_Generic::genericInstance(const Type& element) { return specialise(getClass(), {element}); }

Any I_MutableSet_Generic::insert(const Any& value) const {
  if (const auto* set = as<object_value_hashset>()) return set->insert(value);
  return call_method(*this, ids::insert, {value});
}

Any I_MutableSet_Generic::remove(const Any& value) const {
  if (const auto* set = as<object_value_hashset>()) return Boolean(set->remove(value));
  return call_method(*this, ids::remove, {value});
}

Any I_MutableSet_Generic::extend(const Any& items) const {
  if (const auto* set = as<object_value_hashset>()) {
    std::vector<Any> collected;
    Any status = collect(items, set->element_type(), collected);
    if (!status.is_none()) return status;
    for (const Any& item : collected) set->insert(item);
    return {};
  }
  if (auto method = implemented_method(*this, ids::extend)) return invoke_method(*this, *method, {items});
  return add_each(items, [this](const Any& item) { return insert(item); });
}

Any I_MutableSet_Generic::clear() const {
  if (const auto* set = as<object_value_hashset>()) {
    set->clear();
    return {};
  }
  return call_method(*this, ids::clear, {});
}

// ---------------------------------------------------------------------------
// Member interfaces and markers

Class_Generic I_HasDoc::getClass() {
  static builtin_class cls(u"I_HasDoc", [](object_value_class& target) {
    detail::define_builtin(
        interface_builder("Values with documentation.").add_entry(entry_properties, property_builder("$$doc")),
        target);
  });
  return cls.get();
}

std::optional<I_HasDoc> I_HasDoc::cast(const Any& value) {
  if (auto target = implementing(value, 0, getClass())) return I_HasDoc(std::move(*target), 0);
  return std::nullopt;
}

String I_HasDoc::doc() const { return text_property(*this, ids::doc); }

Class_Generic I_HasName::getClass() {
  static builtin_class cls(u"I_HasName", [](object_value_class& target) {
    detail::define_builtin(
        interface_builder("Values with a name.").add_entry(entry_properties, property_builder("$$name")), target);
  });
  return cls.get();
}

std::optional<I_HasName> I_HasName::cast(const Any& value) {
  if (auto target = implementing(value, 0, getClass())) return I_HasName(std::move(*target), 0);
  return std::nullopt;
}

String I_HasName::name() const { return text_property(*this, ids::name); }

Class_Generic I_HasCode::getClass() {
  static builtin_class cls(u"I_HasCode", [](object_value_class& target) {
    detail::define_builtin(
        interface_builder("Values with source code.").add_entry(entry_properties, property_builder("$$code")),
        target);
  });
  return cls.get();
}

std::optional<I_HasCode> I_HasCode::cast(const Any& value) {
  if (auto target = implementing(value, 0, getClass())) return I_HasCode(std::move(*target), 0);
  return std::nullopt;
}

String I_HasCode::code() const { return text_property(*this, ids::code); }

Class_Generic I_Convertible::getClass() {
  static builtin_class cls(u"I_Convertible", [](object_value_class& target) {
    detail::define_builtin(interface_builder("Values that convert themselves into instances of other classes.")
                               .add_entry(entry_methods, member("$tryInto", "target")),
                           target);
  });
  return cls.get();
}

std::optional<I_Convertible> I_Convertible::cast(const Any& value) {
  if (auto target = implementing(value, 0, getClass())) return I_Convertible(std::move(*target), 0);
  return std::nullopt;
}

Any I_Convertible::tryInto(const Class_Generic& target) const {
  return call_method(*this, ids::tryInto, {target});
}

Class_Generic I_Immutable::getClass() {
  static builtin_class cls(u"I_Immutable", [](object_value_class& target) {
    detail::define_builtin(interface_builder("Marks values that never change; they may serve as keys."), target);
  });
  return cls.get();
}

std::optional<I_Immutable> I_Immutable::cast(const Any& value) {
  Any target = resolved(value);
  if (target.is_none()) return std::nullopt;
  if (target.get()->is_immutable() || getClass().isAncestor(raw_class_of(target))) {
    return I_Immutable(std::move(target), 0);
  }
  return std::nullopt;
}

Class_Generic I_Enum::getClass() {
  static builtin_class cls(u"I_Enum", [](object_value_class& target) {
    detail::define_builtin(interface_builder("Marks enumerations."), target);
  });
  return cls.get();
}

std::optional<I_Enum> I_Enum::cast(const Any& value) {
  if (auto target = implementing(value, 0, getClass())) return I_Enum(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic I_StringEnum::getClass() {
  static builtin_class cls(u"I_StringEnum", [](object_value_class& target) {
    detail::define_builtin(interface_builder("Marks enumerations whose members are texts.")
                               .add_entry(entry_bases, I_Enum::getClass()),
                           target);
  });
  return cls.get();
}

std::optional<I_StringEnum> I_StringEnum::cast(const Any& value) {
  if (auto target = implementing(value, 0, getClass())) return I_StringEnum(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic I_RuntimeOnly::getClass() {
  static builtin_class cls(u"I_RuntimeOnly", [](object_value_class& target) {
    detail::define_builtin(interface_builder("Marks classes that exist only at run time."), target);
  });
  return cls.get();
}

std::optional<I_RuntimeOnly> I_RuntimeOnly::cast(const Any& value) {
  if (auto target = implementing(value, 0, getClass())) return I_RuntimeOnly(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic I_Language::getClass() {
  static builtin_class cls(u"I_Language", [](object_value_class& target) {
    detail::define_builtin(
        interface_builder("A language the host can evaluate.")
            .add_entry(entry_methods, member("$evaluate", "code, locals, globals", {Any(), Any()}),
                       member("$evaluateExpression", "code, locals, globals", {Any(), Any()}),
                       member("$evaluateMethod", "code, name, arguments"), member("$fromNativeClass", "nativeClass"),
                       member("$nativeClassName", "cls"), member("$toCode", "value"), member("$typeName", "type"))
            .add_entry(entry_properties, property_builder("$$canEvaluate"), property_builder("$$instance")),
        target);
  });
  return cls.get();
}

std::optional<I_Language> I_Language::cast(const Any& value) {
  if (auto target = implementing(value, 0, getClass())) return I_Language(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic JsonObject::getClass() {
  static builtin_class cls(u"JsonObject", [](object_value_class& target) {
    const Type text = Type::of(String::getClass());
    detail::define_builtin(
        class_builder_base()
            .allocator([](const Class_Generic& /*cls*/) -> Any {
              return HashMap_Generic(Type::of(String::getClass()), Type::untyped());
            })
            .add_entry(entry_module, vesk_module())
            .add_entry(entry_doc, std::string_view("Structured data: a map from String keys to any values."))
            .add_entry(entry_bases, I_MutableMap_Generic::genericInstance(text, Type::untyped())),
        target);
  });
  return cls.get();
}

}  // namespace vesk
