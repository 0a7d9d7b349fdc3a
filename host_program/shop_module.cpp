/*
 * Defines the "shop" host module with two classes, Order and Cart, and a free function total, all
 * built with the vesk class builders and placed in module "shop". A Cart keeps its orders in a
 * hidden list field and its discount in a hidden field. No total is ever stored: cart_total
 * recomputes it from those fields each time the total property, add or the free total function
 * asks. register_shop_module sets the module's doc, builds both classes by calling their
 * accessors, then registers total; Cart's constructor and add call shop_order_class, so Order
 * exists before a cart needs it.
 */
#include "host_program/shop_module.hpp"

#include <cstdint>

#include "vesk/vesk.hpp"

namespace vesk_host {

namespace {

using vesk::Any;
using vesk::Error;
using vesk::Float;
using vesk::Integer;
using vesk::String;
using vesk::Type;

// Names beginning with "_" stay out of Python's reach, so the cart's state
// is seen only through its properties.
const vesk::field_ident_untyped f_item("$item");
const vesk::field_ident_untyped f_price("$price");
const vesk::field_ident_untyped f_quantity("$quantity");
const vesk::field_ident_untyped f_owner("$owner");
// These idents must spell the same names as the field_builder entries in shop_cart_class, since
// every read and write of cart state goes through fieldValue and setFieldValue with them.
const vesk::field_ident_untyped f_orders("$_orders");
const vesk::field_ident_untyped f_discount("$_discount");

// Only handed back by Cart.standard_discount; it is never applied on its own, since __init__
// starts every cart at a discount of 0.0.
constexpr double standard_discount = 10.0;

// Reads a numeric field as a double, whether it holds a Float or an Integer; any other value reads
// as 0.0, so a missing discount means no discount and an order without a price has amount 0.
double number_field(const Any& self, const vesk::field_ident_untyped& field) {
  const Any value = self.fieldValue(field);
  if (const auto number = Float::cast(value)) return number->value();
  if (const auto integer = Integer::cast(value)) return static_cast<double>(integer->value());
  return 0.0;
}

// For example, price 2.5 and quantity 4 give 10.0.
double order_amount(const Any& order) { return number_field(order, f_price) * number_field(order, f_quantity); }

// A cart whose orders field holds no list falls back to an empty list, so its total is 0 rather
// than an Error.
vesk::List_Generic orders_of(const Any& cart) {
  return vesk::List_Generic::cast(cart.fieldValue(f_orders)).value_or(vesk::List_Generic());
}

double cart_total(const Any& cart) {
  double sum = 0.0;
  for (const Any& order : orders_of(cart).items()) sum += order_amount(order);
  // For example, orders of 10.0 and 5.0 with a discount of 10 give 15.0 * (1 - 0.1) = 13.5.
  return sum * (1.0 - number_field(cart, f_discount) / 100.0);
}

// True for a value whose class is Cart or one derived from it.
bool is_cart(const Any& value) { return shop_cart_class().isAncestor(vesk::raw_class_of(value)); }

}  // namespace

vesk::Class_Generic shop_order_class() {
  // Built once, on the first call, and kept in this static for the rest of the process.
  static const vesk::Class_Generic cls = *vesk::Class_Generic::cast(
      vesk::class_builder_base("Order")
          .add_entry(vesk::entry_doc, "One line of a cart: an item, its unit price and a quantity.")
          .add_entry(vesk::entry_field, vesk::field_builder("$item", Type::of(String::getClass()), "What is bought."),
                     vesk::field_builder("$price", Type::of(Float::getClass()), "The unit price."),
                     vesk::field_builder("$quantity", Type::of(Integer::getClass()), "How many units."))
          .add_entry(vesk::entry_methods,
                     vesk::method_builder_base("$__init__")
                         .assign_func([](const Any& self, const String& item, double price, std::int64_t quantity) {
                           // quantity is the last parameter, so the single default Integer(1)
                           // fills it: Order("pen", 2.0) gets quantity 1.
                           self.setFieldValue(f_item, item);
                           self.setFieldValue(f_price, Float(price));
                           return self.setFieldValue(f_quantity, Integer(quantity));
                         })
                         .assign_defaults({Integer(1)})
                         .signature("item, price, quantity")
                         .assign_doc("Makes an order of quantity units of item at price each."))
          .add_entry(vesk::entry_properties, vesk::property_builder("amount")
                                                 .assign_getter([](const Any& self) { return order_amount(self); })
                                                 .assign_doc("Price times quantity."))
          .add_entry(vesk::entry_module, "shop")
          .defclass_impl());
  return cls;
}

vesk::Class_Generic shop_cart_class() {
  static const vesk::Class_Generic cls = *vesk::Class_Generic::cast(
      vesk::class_builder_base("Cart")
          .add_entry(vesk::entry_doc, "A shopping cart: orders, an owner and a discount.")
          .add_entry(vesk::entry_field, vesk::field_builder("$owner", Type::of(String::getClass()), "Who owns it."),
                     vesk::field_builder("$_orders", Type::untyped(), "The orders, in the order they were added."),
                     vesk::field_builder("$_discount", Type::of(Float::getClass()), "The discount in percent."))
          .add_entry(vesk::entry_methods,
                     vesk::method_builder_base("$__init__")
                         .assign_func([](const Any& self, const String& owner) {
                           // Each cart gets its own list, typed to Order, and the orders property
                           // copies that element type.
                           self.setFieldValue(f_orders, vesk::List_Generic(Type::of(shop_order_class())));
                           self.setFieldValue(f_discount, Float(0.0));
                           return self.setFieldValue(f_owner, owner);
                         })
                         .assign_defaults({String()})
                         .signature("owner")
                         .assign_doc("Makes an empty cart for owner."),
                     vesk::method_builder_base("add")
                         .assign_func([](const Any& self, const String& item, double price,
                                         std::int64_t quantity) -> vesk::Union<Float, Error> {
                           // create passes the three values to Order's __init__; if it yields an
                           // Error, add returns that Error instead of a total.
                           Any order = shop_order_class().create({item, Float(price), Integer(quantity)});
                           if (Error::cast(order)) return order;
                           Any appended = orders_of(self).append(order);
                           if (Error::cast(appended)) return appended;
                           // The total is computed after the append, so it includes the new order:
                           // on an empty cart at discount 0, add("pen", 2.0, 3) returns 6.0.
                           return Float(cart_total(self));
                         })
                         .assign_defaults({Integer(1)})
                         .signature("item, price, quantity")
                         .assign_doc("Adds an order; the new total."),
                     vesk::method_builder_base("standard_discount")
                         .assign_func([] { return standard_discount; })
                         .independent()
                         .assign_doc("The discount in percent most shops grant."))
          .add_entry(vesk::entry_properties,
                     vesk::property_builder("discount")
                         .assign_getter([](const Any& self) { return number_field(self, f_discount); })
                         .assign_setter([](const Any& self, double percent) -> Any {
                           // The bridge names the property and ends the sentence.
                           if (!(percent >= 0.0 && percent <= 100.0)) {
                             // NaN also lands here, because the test is the negation of the range
                             // check and every comparison with NaN is false; 0 and 100 themselves
                             // pass.
                             return Error(String(u"{} is not a percentage between 0 and 100")
                                              .arg(Float(percent)));
                           }
                           return self.setFieldValue(f_discount, Float(percent));
                         })
                         .assign_doc("The discount in percent, from 0 to 100."),
                     vesk::property_builder("total")
                         .assign_getter([](const Any& self) { return cart_total(self); })
                         .assign_doc("The sum of the orders' amounts less the discount."),
                     vesk::property_builder("orders")
                         .assign_getter([](const Any& self) {
                           // A copy, so that Python cannot slip in something that is no order.
                           const vesk::List_Generic orders = orders_of(self);
                           return vesk::List_Generic(orders.elementType(), orders.items());
                         })
                         .assign_doc("A copy of the orders."))
          .add_entry(vesk::entry_module, "shop")
          .defclass_impl());
  return cls;
}

void register_shop_module() {
  // If "shop" does not resolve to a Module, the doc is skipped and registration goes on.
  if (const auto module = vesk::Module::cast(vesk::force(vesk::get_module("shop")))) {
    module->setDoc(String(u"An example shop: carts of orders, to try the language bridge with."));
  }
  // Calling the accessors here builds both classes now rather than on their first use.
  shop_order_class();
  shop_cart_class();
  // Python lists do not yet become host values, so this takes one cart
  // rather than a sequence of them.
  vesk::register_function("shop", "total",
                          vesk::method_builder_base("total")
                              .assign_func([](const Any& cart, double tax_percent) -> Any {
                                // Any value that is not a cart gets an Error that names its
                                // qualified type.
                                if (!is_cart(cart)) {
                                  return Error(String(u"total: expected a shop.Cart, got {}.").arg(vesk::qualname(cart)));
                                }
                                // Tax applies after the discount: a total of 13.5 with tax_percent
                                // 20 gives 13.5 * 1.2 = 16.2; the default 0.0 leaves the total
                                // unchanged.
                                return Float(cart_total(cart) * (1.0 + tax_percent / 100.0));
                              })
                              .assign_defaults({Float(0.0)})
                              .signature("cart, tax_percent")
                              .assign_doc("The cart's total with tax_percent added.")
                              .function());
}

}  // namespace vesk_host
