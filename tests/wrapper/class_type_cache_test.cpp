/*
 * Checks that the Python type made for a host class belongs to that class and not to its address.
 * Up to 300 short-lived classes deriving from Module are built, and the loop stops once one takes
 * an address that a dead one held. Each type's doc and name must belong to the new class. A weak
 * reference must then find the class gone after its scope, so the cache kept nothing alive.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/python_test_support.hpp"
#include "wrapper/vesk_object.hpp"

namespace vesk::python {
namespace {

TEST(ClassTypeCacheTest, AClassAtTheAddressOfADeadOneGetsItsOwnType) {
  std::set<const object_value*> dead;
  bool reused = false;
  for (int i = 0; i < 300 && !reused; ++i) {
    const std::string doc = "Passing class " + std::to_string(i) + ".";
    const object_value* address = nullptr;
    std::optional<WeakReference> watch;
    {
      // A descendant of Module is module-reachable without being held by a module.
      const Class_Generic cls = *Class_Generic::cast(class_builder_base("Passing" + std::to_string(i))
                                                         .add_entry(entry_bases, Module::getClass())
                                                         .add_entry(entry_doc, String::fromUTF8(doc))
                                                         .defclass_impl());
      address = cls.get();
      watch.emplace(cls);
      reused = dead.contains(address);
      gil_guard gil;
      const PyTypeObject* type = type_for_class(cls);
      ASSERT_TRUE(type);
      EXPECT_EQ(std::string(type->tp_doc), doc) << "at a reused address: " << reused;
      EXPECT_EQ(std::string(type->tp_name), "vesk~Passing" + std::to_string(i));
    }
    ASSERT_TRUE(watch->target().is_none()) << "the cache keeps the class alive";
    dead.insert(address);
  }
  // If no address was reused in 300 tries, the reuse case was never exercised, so the test skips
  // instead of passing.
  if (!reused) GTEST_SKIP() << "no class was made at the address of a dead one";
}

}  // namespace
}  // namespace vesk::python
