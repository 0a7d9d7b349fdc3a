/*
 * Defines the built-in iteration interfaces and the helpers shared by the interface sources. Each
 * interface operation first serves the native containers (list, tuple, hash map, hash set) by
 * kind. Otherwise it looks up the member by its "$" identifier, rejects members that are only
 * declared, and invokes the member with the receiver in front of the arguments. Iteration uses two
 * iterator kinds: snapshot iterators over items copied from maps and sets, and index iterators
 * over live lists, tuples and sequences. Class descriptions are function-local statics built on
 * first use, and a built-in description that fails to apply aborts the process.
 */
#include "vesk/interfaces.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "vesk/builder.hpp"
#include "vesk/instance.hpp"

// Above this layer (see host/README.md): native containers are walked directly,
// without a member lookup, and collected items come back as a List.
#include "vesk/hashmap.hpp"
#include "vesk/hashset.hpp"
#include "vesk/list.hpp"
#include "vesk/tuple.hpp"

#include "interface_support.hpp"

namespace vesk {

namespace ids {
// Members are looked up by these names: methods take one "$" prefix and properties two. The
// interface descriptions below register "$iter", "$contains" and "$next" by literal, so those must
// stay in step with these.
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

// Collects tail with its element check and appends it after head in out. Anything that isn't a
// List, an Error for instance, is returned unchanged and out is left untouched.
Any concatenated(std::vector<Any> head, const I_Iterable_Generic& tail, const Type& element, std::vector<Any>& out) {
  Any collected = tail.collectImpl(element);
  auto list = List_Generic::cast(collected);
  if (!list) return collected;
  std::vector<Any> more = list->items();
  head.insert(head.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  out = std::move(head);
  return {};
}

// A failure here means a built-in class is described wrongly, so the process prints the message
// and aborts instead of continuing.
void define_builtin(const class_builder_base& builder, object_value_class& target) {
  const Any result = builder.apply(target);
  if (auto error = Error::cast(result)) {
    std::fprintf(stderr, "vesk: malformed built-in class: %s\n", error->message().toUTF8().c_str());
    std::abort();
  }
}

// Negative indices count from the end. With size 3, -1 gives 2, while -4 and 3 give nullopt; with
// size 0 every index is rejected.
std::optional<std::size_t> normalize_index(std::int64_t index, std::size_t size) noexcept {
  const auto count = static_cast<std::int64_t>(size);
  if (index < 0) index += count;
  if (index < 0 || index >= count) return std::nullopt;
  return static_cast<std::size_t>(index);
}

Error index_error(std::int64_t index) { return Error(String(u"Index out of range: {}.").arg(Integer(index))); }

// Untyped accepts everything; the result is None on success and an Error naming both types
// otherwise.
Any check_type(const Type& type, const Any& value) {
  if (type.isUntyped() || type.accepts(value)) return {};
  return Error(String(u"Types mismatch: expected {}, got {}.").arg(type.toString(), qualname(value)));
}

// Compares lexicographically, with the first pair that compare_objects finds unequal deciding.
// When one side is a prefix of the other, the shorter one sorts first: [1, 2] is less than [1, 2,
// 0].
std::partial_ordering compare_items(const std::vector<Any>& a, const std::vector<Any>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const std::int64_t order = compare_objects(a[i], b[i]);
    if (order != 0) return order < 0 ? std::partial_ordering::less : std::partial_ordering::greater;
  }
  return a.size() <=> b.size();
}

// With a pair_separator, items are read as key, value pairs. A container met again while it is
// being shown prints as open "..." close; a list that contains itself shows as "[[...]]".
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
  // The guard pops the owner even if display throws, keeping the thread's stack balanced for later
  // calls.
  struct unmark {
    ~unmark() { showing.pop_back(); }
  } guard;
  // With pairs, a trailing unpaired item is skipped, because i + 2 <= size fails for it.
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

namespace interface_support {

std::u16string vesk_module() { return u"vesk"; }

// A member declared without a body; parameter names (after self) and the
// defaults of the trailing ones let reflection show it.
method_builder_base member(std::string_view name, std::string_view parameters, std::vector<Any> defaults) {
  method_builder_base builder(name);
  if (!parameters.empty()) builder.signature(parameters);
  if (!defaults.empty()) builder.assign_defaults(std::move(defaults));
  return builder;
}

class_builder_base interface_builder(std::string_view doc, std::vector<String> type_variables) {
  class_builder_base builder;
  // The generic trait is set only when type variables are given.
  builder.traits(trait_interface | (type_variables.empty() ? 0 : trait_generic));
  if (!type_variables.empty()) builder.type_variables(std::move(type_variables));
  builder.add_entry(entry_module, vesk_module());
  builder.add_entry(entry_doc, doc);
  return builder;
}

// A specialisation; all-untyped arguments denote the definition itself, so
// that I_Iterable<untyped> accepts every iterable.
Class_Generic specialise(const Class_Generic& definition, const std::vector<Type>& arguments) {
  // Empty arguments also pass all_of, so they likewise return the definition itself.
  if (std::all_of(arguments.begin(), arguments.end(), [](const Type& type) { return type.isUntyped(); })) {
    return definition;
  }
  return definition.genericInstance(arguments);
}

// Bit flags matching the natives masks; 0 for any other kind, which sends implementing on to the
// class lookup.
static unsigned native_kind(ObjectType type) noexcept {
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
  // None implements no interface.
  Any target = resolved(value);
  if (target.is_none()) return std::nullopt;
  // Native kinds are decided by the mask alone: with natives 0, as I_Iterator uses, a list is
  // rejected without any class lookup.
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
  // Independent methods get the arguments as they are, with no receiver.
  if (method.isIndependent()) return method.invokeWith(arguments);
  // Interface methods take few arguments: the receiver goes in front
  // without a second allocation.
  constexpr std::size_t inline_capacity = 4;
  // Up to three arguments fit with the receiver in the fixed array; the span covers only the
  // filled slots. Four or more arguments go through an insertion at the front of the vector.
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
  // A property with no getter, or with a getter that is only declared, counts as unreadable.
  if (getter.is_none() || is_abstract(getter)) return std::nullopt;
  return property;
}

Any read_property(const Any& self, const property_ident_untyped& ident) {
  auto property = readable_property(self, ident);
  // A missing property is reported as a missing member under the property's own name.
  if (!property) return error_method_not_found(self, method_ident_untyped::literal(ident.utf8()));
  return property->get(self);
}

// Every failure, whether no property or a non-String value, yields the empty String, so callers
// cannot tell it apart from empty text.
String text_property(const Any& self, const property_ident_untyped& ident) {
  auto property = readable_property(self, ident);
  if (!property) return {};
  if (auto text = String::cast(force(property->get(self)))) return *text;
  return {};
}

// Stores the Integer a member answered in `out`: None, or the Error to pass on.
Any integer_result(const Any& result, std::int64_t& out) {
  // out is written only on success; an Error passes through, and any other non-Integer becomes a
  // cast error.
  Any value = force(result);
  if (Error::cast(value)) return value;
  auto integer = Integer::cast(value);
  if (!integer) return error_cast(value, Integer::getClass());
  out = integer->value();
  return {};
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

}  // namespace interface_support

using namespace interface_support;

// ---------------------------------------------------------------------------
// Iterators

namespace {

// Iterates over a copy taken at creation, so later changes to the container are not seen.
// fetch_add gives each concurrent next call its own index, and once past the end the position is
// pinned to size so that further calls stop advancing it.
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
    // Once the end has been seen, iteration stays finished even if the list grows again.
    if (done_.load(std::memory_order_acquire)) return StopIteration();
    const std::size_t position = position_.fetch_add(1, std::memory_order_relaxed);
    std::optional<Any> item;
    // Out of range, list->item gives an empty optional, which ends the iteration below.
    if (const auto* list = sequence_.as<object_value_list>()) {
      item = list->item(position);
    } else if (const auto* tuple = sequence_.as<object_value_tuple>()) {
      if (position < tuple->items().size()) item = tuple->items()[position];
    } else {
      // Other sequences are asked for their length on every call, so growth is seen; an Error from
      // length is returned as the item.
      std::int64_t length = 0;
      Any status = integer_result(generic_->length(), length);
      if (!status.is_none()) return status;
      // The result of at is returned as is, Errors included; a position past the length falls
      // through and ends the iteration.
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
              // Called on something that isn't a native iterator, it reports a missing $next.
              if (const auto* iterator = self.as<object_value_iterator>()) return iterator->next();
              return error_method_not_found(self, ids::next);
            })),
        target);
  });
  return cls.get();
}

Class_Generic object_value_iterator::raw_class() const { return getClass(); }

Any make_snapshot_iterator(std::vector<Any> items) { return Any::make<snapshot_iterator>(std::move(items)); }

// Lists and tuples are read directly. Anything else must cast to I_Sequence, otherwise a cast
// Error is returned instead of an iterator.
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

// All four native container kinds count as iterable.
std::optional<I_Iterable_Generic> I_Iterable_Generic::cast(const Any& value) {
  if (auto target = implementing(value, native_any, getClass())) return I_Iterable_Generic(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic I_Iterable_Generic::genericInstance(const Type& element) { return specialise(getClass(), {element}); }

List_Generic I_Iterable_Generic::createInstance(const Type& element) { return List_Generic(element); }

// Tries in order: native containers, a defined $iter, then walking a sequence by index; otherwise
// $iter is reported missing. Maps iterate over a copy of their keys.
Any I_Iterable_Generic::iter() const {
  if (as<object_value_list>() || as<object_value_tuple>()) return make_index_iterator(*this);
  if (const auto* map = as<object_value_hashmap>()) return make_snapshot_iterator(map->copy_keys());
  if (const auto* set = as<object_value_hashset>()) return make_snapshot_iterator(set->copy_items());
  if (auto method = implemented_method(*this, ids::iter)) return invoke_method(*this, *method, {});
  // A sequence that only knows its length and items is walked by index.
  if (I_Sequence_Generic::cast(*this)) return make_index_iterator(*this);
  return error_method_not_found(*this, ids::iter);
}

// Native containers answer directly. Otherwise a defined $contains is used, and failing that the
// items are walked, each forced and compared with same_key, stopping at the first match.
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

// Lists and tuples copy their items; anything else is iterated, each item forced, and the first
// Error ends the walk. Each item is then checked against element, and the first mismatch is
// returned instead of a List.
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
  // Natives 0: no native container is an iterator, so only class ancestry counts.
  if (auto target = implementing(value, 0, getClass())) return I_Iterator_Generic(std::move(*target), 0);
  return std::nullopt;
}

Class_Generic I_Iterator_Generic::genericInstance(const Type& element) { return specialise(getClass(), {element}); }

// Instances use their class's native next slot when it has one; native iterator objects are served
// directly; everything else, including instances without that slot, calls the $next member.
Any I_Iterator_Generic::next() const {
  // Instances of classes are never native iterators: no cast for them.
  if (const object_value_instance* instance = get() ? get()->as_instance() : nullptr) {
    if (auto next = instance->instance_class().impl().effective_instance_natives().next) return next(*this);
  } else if (const auto* iterator = as<object_value_iterator>()) {
    return iterator->next();
  }
  return call_method(*this, ids::next, {});
}

}  // namespace vesk
