/*
 * Defines the Python-visible host class inventory.Shelf and function inventory.restock. A shelf
 * keeps its per-item counts in a map in the hidden field $_counts, which __init__ sets; put and
 * count read it through counts_of and count_of. Both treat a missing map or entry as empty or
 * zero. restock hands the put to a host thread that calls back into Python, and waits for that
 * result.
 */
#include "inventory_module.hpp"

#include <cstdint>
#include <future>

#include "python_extension.hpp"

namespace {

const vesk::field_ident_untyped f_label("$label");
// A name beginning with "_" stays out of Python's reach.
const vesk::field_ident_untyped f_counts("$_counts");

// Gives a new empty map when the field holds no map, for instance before __init__ has set it.
vesk::HashMap_Generic counts_of(const vesk::Any& shelf) {
  return vesk::HashMap_Generic::cast(shelf.fieldValue(f_counts)).value_or(vesk::HashMap_Generic());
}

// Zero when the item is absent or its value is not an Integer.
std::int64_t count_of(const vesk::Any& shelf, const vesk::String& item) {
  const std::optional<vesk::Any> found = counts_of(shelf).find(item);
  const auto count = found ? vesk::Integer::cast(*found) : std::nullopt;
  return count ? count->value() : 0;
}

}  // namespace

vesk::Class_Generic shelf_class() {
  // Built once, on the first call, as a function-local static; register_inventory_module calls it
  // at start-up so the class exists before any Python code runs.
  static const vesk::Class_Generic cls = *vesk::Class_Generic::cast(
      vesk::class_builder_base("Shelf")
          .add_entry(vesk::entry_doc, "A shelf of items, counted.")
          .add_entry(vesk::entry_field,
                     vesk::field_builder("$label", vesk::Type::of(vesk::String::getClass()), "What is on it."),
                     vesk::field_builder("$_counts", vesk::Type::untyped(), "How many of each item."))
          .add_entry(vesk::entry_methods,
                     vesk::method_builder_base("$__init__")
                         .assign_func([](const vesk::Any& self, const vesk::String& label) {
                           // The map's keys are typed String, matching the item arguments of put
                           // and count.
                           self.setFieldValue(f_counts, vesk::HashMap_Generic(vesk::Type::of(vesk::String::getClass())));
                           return self.setFieldValue(f_label, label);
                         })
                         .signature("label")
                         .assign_doc("Makes an empty shelf."),
                     vesk::method_builder_base("put")
                         .assign_func([](const vesk::Any& self, const vesk::String& item, std::int64_t count) {
                           // Example: with 2 of the item on the shelf, put(item, 3) stores and
                           // returns 5; count defaults to 1.
                           const std::int64_t now = count_of(self, item) + count;
                           counts_of(self).put(item, vesk::Integer(now));
                           return now;
                         })
                         .assign_defaults({vesk::Integer(1)})
                         .signature("item, count")
                         .assign_doc("Puts count items on the shelf; how many there are now."),
                     vesk::method_builder_base("count")
                         .assign_func([](const vesk::Any& self, const vesk::String& item) { return count_of(self, item); })
                         .signature("item")
                         .assign_doc("How many of the item are on the shelf."))
          .add_entry(vesk::entry_module, "inventory")
          .defclass_impl());
  return cls;
}

void register_inventory_module() {
  shelf_class();
  // A supplier thread of the host puts the items on the shelf, through
  // Python, while the caller waits. Marked blocking, a call from Python
  // gives the interpreter lock up while it waits; unmarked, it would keep
  // the lock the supplier needs, and both would wait for ever.
  vesk::register_function(
      "inventory", "restock",
      vesk::method_builder_base("restock")
          .assign_func([](const vesk::Any& shelf, const vesk::String& item, std::int64_t count) -> vesk::Any {
            // std::launch::async runs the call on a new host thread; shelf, item and count are
            // captured by value and become locals of the evaluated shelf.put(item, count).
            std::future<vesk::Any> delivery = std::async(std::launch::async, [=] {
              return call_python("evaluate_expr", {vesk::String(u"shelf.put(item, count)"),
                                                   python_locals({{u"shelf", shelf},
                                                                  {u"item", item},
                                                                  {u"count", vesk::Integer(count)}})});
            });
            // get waits for that thread and returns its result, an Error included; this wait is
            // why the function is marked blocking.
            return delivery.get();
          })
          .signature("shelf, item, count")
          .assign_doc("Has a supplier put count items on the shelf; how many there are now.")
          .blocking()
          .function());
}
