// What the interface sources share: how an interface class is described,
// how a value is tested against an interface (native containers by kind),
// and how an interface member is called on a value that implements it.
// Defined in interfaces.cpp, and kept out of the library's exported symbols.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/builder.hpp"
#include "vesk/interfaces.hpp"

#pragma GCC visibility push(hidden)

namespace vesk::interface_support {

std::u16string vesk_module();
// A member declared without a body; parameter names (after self) and the
// defaults of the trailing ones let reflection show it.
method_builder_base member(std::string_view name, std::string_view parameters = {}, std::vector<Any> defaults = {});
class_builder_base interface_builder(std::string_view doc, std::vector<String> type_variables = {});
// A specialisation; all-untyped arguments denote the definition itself.
Class_Generic specialise(const Class_Generic& definition, const std::vector<Type>& arguments);

// The native containers an interface admits by kind, without a class lookup.
constexpr unsigned native_list = 1;
constexpr unsigned native_map = 2;
constexpr unsigned native_set = 4;
constexpr unsigned native_tuple = 8;
constexpr unsigned native_any = native_list | native_map | native_set | native_tuple;

// Lazy values, weak references and external values resolved.
Any resolved(const Any& value);
// The resolved value when it implements the interface.
std::optional<Any> implementing(const Any& value, unsigned natives, const Class_Generic& interface);
// A member declared without a body.
bool is_abstract(const Any& function);
// The method unless it is missing or only declared.
std::optional<I_Invokable_Generic> implemented_method(const Any& self, const method_ident_untyped& ident);
Any invoke_method(const Any& self, const I_Invokable_Generic& method, std::vector<Any> arguments);
Any call_method(const Any& self, const method_ident_untyped& ident, std::vector<Any> arguments);
std::optional<Property> readable_property(const Any& self, const property_ident_untyped& ident);
Any read_property(const Any& self, const property_ident_untyped& ident);
String text_property(const Any& self, const property_ident_untyped& ident);
// Stores the Integer a member answered in `out`: None, or the Error to pass on.
Any integer_result(const Any& result, std::int64_t& out);
// The items of any iterable, forced and checked against the element type.
Any collect(const Any& items, const Type& element, std::vector<Any>& out);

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

}  // namespace vesk::interface_support

#pragma GCC visibility pop
