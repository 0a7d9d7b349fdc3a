// Interfaces are classes too. A value implements one when its class descends
// from the interface (or from a specialisation of it); calls through these
// handles go to the value's methods, with fast paths for native containers.
#pragma once

#include <optional>

#include "vesk/convert.hpp"
#include "vesk/reflection.hpp"

namespace vesk {

class List_Generic;
class HashMap_Generic;

// Identifiers of interface members.
namespace ids {
extern const method_ident_untyped iter, next, contains, at, atOr, indexOf, set, removeAt, removeOne, pop,
    extend, clear, appendAt, append, get, remove, setChecked, insert, invoke, tryInto;
extern const property_ident_untyped length, keys, values, keysType, valuesType, signature, resultType,
    parameterCount, independent, doc, name, code;
}  // namespace ids

#define VESK_INTERFACE_COMMON(Name)                                                 \
 public:                                                                             \
  static std::optional<Name> cast(const Any& value);                                 \
  static Class_Generic getClass();                                                   \
                                                                                     \
 protected:                                                                          \
  explicit Name(Any value, int) noexcept : Name##_base(std::move(value), 0) {}       \
                                                                                     \
 public:

// Root of the interface handles: only checked construction.
class interface_handle : public Any {
 protected:
  interface_handle(Any value, int) noexcept : Any(std::move(value)) {}
};

using I_Iterable_Generic_base = interface_handle;
class I_Iterable_Generic : public interface_handle {
  VESK_INTERFACE_COMMON(I_Iterable_Generic)
  static Class_Generic genericInstance(const Type& element);
  // A new empty list, the host's default iterable.
  static List_Generic createInstance(const Type& element = Type::untyped());
  Any iter() const;                       // an iterator, or an Error
  Any contains(const Any& value) const;   // a Boolean, or an Error
  // All items in a new list, lazy items forced; an Error from the iteration
  // or a mismatching item ends it.
  Any collectImpl(const Type& element = Type::untyped()) const;
};

using I_Iterator_Generic_base = interface_handle;
class I_Iterator_Generic : public interface_handle {
  VESK_INTERFACE_COMMON(I_Iterator_Generic)
  static Class_Generic genericInstance(const Type& element);
  // The next item; a StopIteration error after the last one.
  Any next() const;
};

using I_Sequence_Generic_base = I_Iterable_Generic;
class I_Sequence_Generic : public I_Iterable_Generic {
  VESK_INTERFACE_COMMON(I_Sequence_Generic)
  static Class_Generic genericInstance(const Type& element);
  Any length() const;  // an Integer, or an Error
  Any at(std::int64_t index) const;
  Any atOr(std::int64_t index, const Any& fallback) const;
  Any indexOf(const Any& value, int start = 0) const;
  // Every item as a 64-bit integer, appended to `out` in one pass, lazy
  // items forced: None, or an Error (of the reading, or for an item that is
  // no Integer, with the items before it appended). Sequences that hold
  // their items natively give them without making a host value for each.
  Any readIntegers(std::vector<std::int64_t>& out) const;
};

// An item read as a 64-bit integer (forced when lazy): None with `out` set,
// the item when it is an Error, or an Error naming what it is instead.
Any integer_item(const Any& item, std::int64_t& out);

using I_MutableSequence_Generic_base = I_Sequence_Generic;
class I_MutableSequence_Generic : public I_Sequence_Generic {
  VESK_INTERFACE_COMMON(I_MutableSequence_Generic)
  static Class_Generic genericInstance(const Type& element);
  Any set(std::int64_t index, const Any& value) const;
  Any removeAt(std::int64_t index, std::int64_t count = 1) const;
  Any removeOne(const Any& value) const;
  Any pop(std::int64_t index) const;
  Any extend(const Any& items) const;
  Any clear() const;
  Any appendAt(std::int64_t index, const Any& value) const;
  Any append(const Any& value) const;
};

using I_Tuple_Generic_base = I_Sequence_Generic;
class I_Tuple_Generic : public I_Sequence_Generic {
  VESK_INTERFACE_COMMON(I_Tuple_Generic)
  static Class_Generic genericInstance(const std::vector<Type>& elements);
};

using I_Map_Generic_base = interface_handle;
class I_Map_Generic : public interface_handle {
  VESK_INTERFACE_COMMON(I_Map_Generic)
  static Class_Generic genericInstance(const Type& key, const Type& value);
  // A new empty hash map, the host's default map.
  static HashMap_Generic createInstance(const Type& key = Type::untyped(), const Type& value = Type::untyped());
  Any get(const Any& key, const Any& fallback = {}) const;  // fallback when absent
  Any contains(const Any& key) const;
  Any keys() const;    // a sequence, or an Error
  Any values() const;  // a sequence, or an Error
  Any length() const;
  Any keysType() const;
  Any valuesType() const;
};

using I_MutableMap_Generic_base = I_Map_Generic;
class I_MutableMap_Generic : public I_Map_Generic {
  VESK_INTERFACE_COMMON(I_MutableMap_Generic)
  static Class_Generic genericInstance(const Type& key, const Type& value);
  Any set(const Any& key, const Any& value) const;
  // As set, after checking the key and value against the map's types.
  Any setChecked(const Any& key, const Any& value) const;
  Any remove(const Any& key) const;
  Any clear() const;
};

using I_Set_Generic_base = I_Iterable_Generic;
class I_Set_Generic : public I_Iterable_Generic {
  VESK_INTERFACE_COMMON(I_Set_Generic)
  static Class_Generic genericInstance(const Type& element);
  Any length() const;
};

using I_MutableSet_Generic_base = I_Set_Generic;
class I_MutableSet_Generic : public I_Set_Generic {
  VESK_INTERFACE_COMMON(I_MutableSet_Generic)
  static Class_Generic genericInstance(const Type& element);
  Any insert(const Any& value) const;  // Boolean: was it new
  Any remove(const Any& value) const;  // Boolean: was it there
  Any extend(const Any& items) const;
  Any clear() const;
};

using I_HasDoc_base = interface_handle;
class I_HasDoc : public interface_handle {
  VESK_INTERFACE_COMMON(I_HasDoc)
  String doc() const;
};

using I_HasName_base = interface_handle;
class I_HasName : public interface_handle {
  VESK_INTERFACE_COMMON(I_HasName)
  String name() const;
};

using I_HasCode_base = interface_handle;
class I_HasCode : public interface_handle {
  VESK_INTERFACE_COMMON(I_HasCode)
  String code() const;
};

using I_Convertible_base = interface_handle;
class I_Convertible : public interface_handle {
  VESK_INTERFACE_COMMON(I_Convertible)
  // The value converted into an instance of `target`, or an Error.
  Any tryInto(const Class_Generic& target) const;
};

// Marker interfaces.
using I_Immutable_base = interface_handle;
class I_Immutable : public interface_handle {
  VESK_INTERFACE_COMMON(I_Immutable)
};
using I_Enum_base = interface_handle;
class I_Enum : public interface_handle {
  VESK_INTERFACE_COMMON(I_Enum)
};
using I_StringEnum_base = interface_handle;
class I_StringEnum : public interface_handle {
  VESK_INTERFACE_COMMON(I_StringEnum)
};
using I_RuntimeOnly_base = interface_handle;
class I_RuntimeOnly : public interface_handle {
  VESK_INTERFACE_COMMON(I_RuntimeOnly)
};

// A language the host can evaluate.
using I_Language_base = interface_handle;
class I_Language : public interface_handle {
  VESK_INTERFACE_COMMON(I_Language)
};

// Structured data; instances are maps from String to Any.
class JsonObject {
 public:
  static Class_Generic getClass();
};

#undef VESK_INTERFACE_COMMON

// Native iterators: instances of the class "Iterator" (an I_Iterator). Each
// may be advanced from several threads; past the end every call gives a
// StopIteration.
class object_value_iterator : public object_value {
 public:
  ObjectType type() const noexcept override { return ObjectType::Object; }
  Class_Generic raw_class() const override;
  virtual Any next() const = 0;
  static Class_Generic getClass();
};

// Iterates over a copy taken now.
Any make_snapshot_iterator(std::vector<Any> items);
// Walks a live sequence by index: a list or tuple directly, anything else
// through its length and at.
Any make_index_iterator(Any sequence);

class class_builder_base;
class object_value_class;

namespace detail {
// Fills a built-in class from its builder; a malformed built-in class is a
// defect of the runtime and aborts.
void define_builtin(const class_builder_base& builder, object_value_class& target);
// The position a possibly negative index denotes, if it is in range.
std::optional<std::size_t> normalize_index(std::int64_t index, std::size_t size) noexcept;
// "Index out of range: {}."
Error index_error(std::int64_t index);
// None when the type accepts the value, else "Types mismatch: ...".
Any check_type(const Type& type, const Any& value);
// Lexicographic order of two item lists by compare_objects.
std::partial_ordering compare_items(const std::vector<Any>& a, const std::vector<Any>& b);
// The item texts joined as "open a, b close"; with a pair separator the
// items are keys and values in turn ("{k: v}"). A container met again while
// it is being shown appears as "...".
// `head` followed by every item of `tail` (collected as `element`), or the
// Error of the collection.
Any concatenated(std::vector<Any> head, const I_Iterable_Generic& tail, const Type& element,
                 std::vector<Any>& out);
String display_items(const object_value* owner, const std::vector<Any>& items, std::u16string_view open,
                     std::u16string_view close, std::u16string_view pair_separator = {});
}  // namespace detail

// Typed forms for signatures: I_Map<String, Any> is an I_Map_Generic whose
// static type names its key and value types.
template <class T>
class I_Iterable : public I_Iterable_Generic {
 public:
  static std::optional<I_Iterable> cast(const Any& value) {
    if (I_Iterable_Generic::cast(value)) return I_Iterable(value);
    return std::nullopt;
  }
  static Class_Generic getClass() { return genericInstance(arg_of<T>::type()); }

 private:
  explicit I_Iterable(const Any& value) : I_Iterable_Generic(*I_Iterable_Generic::cast(value)) {}
};

template <class T>
class I_Sequence : public I_Sequence_Generic {
 public:
  static std::optional<I_Sequence> cast(const Any& value) {
    if (auto base = I_Sequence_Generic::cast(value)) return I_Sequence(*base);
    return std::nullopt;
  }
  static Class_Generic getClass() { return genericInstance(arg_of<T>::type()); }

 private:
  explicit I_Sequence(const I_Sequence_Generic& base) : I_Sequence_Generic(base) {}
};

template <class K, class V>
class I_Map : public I_Map_Generic {
 public:
  static std::optional<I_Map> cast(const Any& value) {
    if (auto base = I_Map_Generic::cast(value)) return I_Map(*base);
    return std::nullopt;
  }
  static Class_Generic getClass() { return genericInstance(arg_of<K>::type(), arg_of<V>::type()); }

 private:
  explicit I_Map(const I_Map_Generic& base) : I_Map_Generic(base) {}
};

template <class K, class V>
class I_MutableMap : public I_MutableMap_Generic {
 public:
  static std::optional<I_MutableMap> cast(const Any& value) {
    if (auto base = I_MutableMap_Generic::cast(value)) return I_MutableMap(*base);
    return std::nullopt;
  }
  static Class_Generic getClass() { return genericInstance(arg_of<K>::type(), arg_of<V>::type()); }

 private:
  explicit I_MutableMap(const I_MutableMap_Generic& base) : I_MutableMap_Generic(base) {}
};

template <class R>
class I_Invokable : public I_Invokable_Generic {
 public:
  static std::optional<I_Invokable> cast(const Any& value) {
    if (auto base = I_Invokable_Generic::cast(value)) return I_Invokable(*base);
    return std::nullopt;
  }
  static Class_Generic getClass() { return genericInstance(arg_of<R>::type()); }

 private:
  explicit I_Invokable(const I_Invokable_Generic& base) : I_Invokable_Generic(base) {}
};

// The untyped element marker for generic instances: I_Iterable<Untyped>.
struct Untyped {};
template <>
struct arg_traits<Untyped> {
  static Type type() { return Type::untyped(); }
};

}  // namespace vesk
