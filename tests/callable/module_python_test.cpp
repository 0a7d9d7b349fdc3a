/*
 * Tests wrapping an imported Python module as a host Module. import_fixture writes two module
 * files into a new temporary directory at the front of sys.path and imports one of them.
 * module_python_create then builds a Module whose classes and functions come from the module's
 * public classes and functions, and each of these is also a class property of a class made for
 * that module. The tests check the name, the doc, the member sets, where a class belongs when
 * another module imports it, and how a module with a non-text doc and no members behaves.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "callable/module_python.hpp"
#include "proxy/python_proxy.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::python_run;

// RATE is neither a class nor a function, and _tidy and _Hidden are private, so none of them
// becomes a member. floor comes from math yet counts as a function.
constexpr const char* orders_source = R"(
"""Orders and their totals."""
from math import floor

RATE = 0.2

class Order:
    "One order."
    def __init__(self, amount):
        self.amount = amount

def total(orders):
    "The sum of the amounts."
    return sum(o.amount for o in orders)

def _tidy():
    pass

class _Hidden:
    pass
)";

// Importing Order from the orders module gives reports a class that another module owns.
constexpr const char* reports_source = R"(
from module_fixture_orders import Order

class Report:
    pass

def report(order):
    return 'order of %s' % order.amount
)";

// Writes the module files once into a directory on sys.path and imports
// the module `name`. Needs the interpreter lock.
py_ref import_fixture(const char* name) {
  // The sources are placed inside triple single quotes, so they must not contain ''' themselves.
  // Inserting at index 0 puts the directory ahead of every other path.
  py_ref files = python_run(
      (std::string("import os, sys, tempfile\n"
                   "d = tempfile.mkdtemp()\n"
                   "open(os.path.join(d, 'module_fixture_orders.py'), 'w').write(") +
       "'''" + orders_source + "''')\n" +
       "open(os.path.join(d, 'module_fixture_reports.py'), 'w').write('''" + reports_source + "''')\n" +
       "sys.path.insert(0, d)\nvalue = d\n")
          .c_str(),
      "value");
  EXPECT_TRUE(files);
  py_ref module = py_ref::steal(PyImport_ImportModule(name));
  // On failure the Python error is printed, which also clears it, and an empty reference goes back
  // for the caller's assert.
  if (!module) PyErr_Print();
  return module;
}

// Keys are displayed as text and sorted, so the comparisons do not depend on map order.
std::vector<std::string> keys_of(const HashMap_Generic& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.pairs()) keys.push_back(display(key).toUTF8());
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(ModulePythonTest, PublicClassesAndFunctionsBecomeMembers) {
  gil_guard gil;
  py_ref orders_module = import_fixture("module_fixture_orders");
  ASSERT_TRUE(orders_module);
  // The host name "orders" differs from the Python module name; it is the name the Module reports
  // and the prefix of its classes' qualnames.
  const Any made = module_python_create(String(u"orders"), orders_module.get());
  auto orders = Module::cast(made);
  ASSERT_TRUE(orders) << display(made).toUTF8();
  EXPECT_EQ(orders->name(), u"orders");
  EXPECT_EQ(orders->doc(), u"Orders and their totals.");
  EXPECT_EQ(keys_of(orders->classes()), (std::vector<std::string>{"Order"}));
  EXPECT_EQ(keys_of(orders->functions()), (std::vector<std::string>{"floor", "total"}));
  EXPECT_TRUE(module_python_class().isAncestor(raw_class_of(*orders)));
  // The Module is a proxy whose Python object is the imported module itself.
  EXPECT_EQ(proxy_pyobject(*orders), orders_module.get());

  // Members are class properties of the module's own class; RATE and the
  // private names are left out.
  std::vector<std::string> members;
  for (const auto& [ident, entry] : raw_class_of(*orders).properties()) members.push_back(ident.name().toUTF8());
  // Unlike keys_of, this list is not sorted, so the expected order is the order that properties()
  // yields.
  EXPECT_EQ(members, (std::vector<std::string>{"floor", "Order", "total"}));

  // A class seen here first belongs to this module.
  auto order = Class_Generic::cast(force(orders->propertyValue(property_ident_untyped::literal("Order"))));
  ASSERT_TRUE(order);
  // Order is first met while wrapping orders, so orders becomes its context and its qualname is
  // "orders.Order".
  EXPECT_TRUE(order->declaring_context().same(*orders));
  EXPECT_EQ(order->qualname(), u"orders.Order");
  auto total = I_Invokable_Generic::cast(force(orders->propertyValue(property_ident_untyped::literal("total"))));
  ASSERT_TRUE(total);
  EXPECT_EQ(total->doc(), u"The sum of the amounts.");
  const Any list = I_Iterable_Generic::createInstance();
  List_Generic::cast(list)->append(order->create({Integer(2)}));
  List_Generic::cast(list)->append(order->create({Integer(3)}));
  // total sums the amounts, so 2 + 3 gives 5.
  EXPECT_EQ(display(total->invokeWith({list})), u"5");

  // An imported class keeps the module it came from; each module has its
  // own class, so members never show on the other.
  py_ref reports_module = py_ref::steal(PyImport_ImportModule("module_fixture_reports"));
  ASSERT_TRUE(reports_module);
  auto reports = Module::cast(module_python_create(String(u"reports"), reports_module.get()));
  ASSERT_TRUE(reports);
  EXPECT_EQ(keys_of(reports->classes()), (std::vector<std::string>{"Order", "Report"}));
  auto imported = Class_Generic::cast(force(reports->propertyValue(property_ident_untyped::literal("Order"))));
  ASSERT_TRUE(imported);
  // The class reached through reports is the host class already made for orders, and it is still
  // owned by orders.
  EXPECT_TRUE(imported->same(*order));
  EXPECT_TRUE(imported->declaring_context().same(*orders));
  EXPECT_FALSE(raw_class_of(*reports).same(raw_class_of(*orders)));
  // report is a member of reports' class only.
  EXPECT_FALSE(raw_class_of(*orders).definedProperty(property_ident_untyped::literal("report")));
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(ModulePythonTest, ModuleWithoutDocOrMembers) {
  gil_guard gil;
  // __doc__ is 3, which is not text, so doc reads empty; x is an int, so it is no member.
  py_ref bare = python_run("import types\nvalue = types.ModuleType('bare')\nvalue.__doc__ = 3\nvalue.x = 1", "value");
  ASSERT_TRUE(bare);
  auto module = Module::cast(module_python_create(String(u"bare"), bare.get()));
  ASSERT_TRUE(module);
  EXPECT_EQ(module->doc(), u"");
  EXPECT_TRUE(module->classes().pairs().empty());
  EXPECT_TRUE(module->functions().pairs().empty());
  // The Python attributes stay reachable through the proxy's lookup.
  EXPECT_EQ(display(force(module->propertyValue(property_ident_untyped::literal("x")))), u"1");
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace vesk::python
