/*
 * Tests the module registry. get_module creates modules by dotted name together with their
 * parents, rejects badly formed names, gives each module its own class, and returns one module to
 * callers that race. Registering a function, class or property makes it a member of the module. It
 * also checks the host module "vesk" and the shared globals map. The helpers read a member through
 * the property found on the module, and list modules in the order they were registered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "vesk/vesk.hpp"

using namespace vesk;

namespace {

Module module_named(std::string_view name) {
  // The result is forced in case it is lazy. On failure a test failure is recorded and module
  // "vesk" is returned instead, so the test can carry on.
  Any made = force(get_module(name));
  auto module = Module::cast(made);
  if (!module) {
    ADD_FAILURE() << "no module " << name << ": " << display(made).toUTF8();
    return *Module::cast(force(get_module("vesk")));
  }
  return *module;
}

// The value of the module's member, or an Error when it has none.
Any member(const Module& module, std::string_view name) {
  // Members are reached as properties of the module; a missing one yields an Error value rather
  // than stopping the test.
  auto property = property_of(module, property_ident_untyped::literal(name));
  if (!property) return Error(String::fromUTF8("no member " + std::string(name)));
  return property->get(module);
}

std::vector<std::string> registered_names() {
  std::vector<std::string> names;
  for (const Module& module : modules()) names.push_back(module.name().toUTF8());
  return names;
}

// Gives the index of name, or names.size() when it is absent, so comparing against size checks
// that a name is present.
std::ptrdiff_t position(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) - names.begin();
}

}  // namespace

// Asking for "a.b.c" also registers "a" and "a.b", each before its child, and each parent holds
// its child as an independent property with no setter.
TEST(ModuleTest, DottedNameMakesParentsThatHoldTheirChildren) {
  const Module leaf = module_named("module_test_dotted.middle.leaf");
  EXPECT_EQ(leaf.name().toUTF8(), "module_test_dotted.middle.leaf");
  EXPECT_TRUE(force(get_module("module_test_dotted.middle.leaf")).same(leaf));

  const auto root = find_module(u"module_test_dotted");
  const auto middle = find_module(u"module_test_dotted.middle");
  ASSERT_TRUE(root && middle);
  EXPECT_TRUE(member(*root, "middle").same(*middle));
  EXPECT_TRUE(member(*middle, "leaf").same(leaf));

  const auto property = property_of(*middle, property_ident_untyped::literal("leaf"));
  ASSERT_TRUE(property);
  EXPECT_TRUE(property->isIndependent());
  EXPECT_TRUE(property->setter().is_none());

  const auto names = registered_names();
  EXPECT_LT(position(names, "module_test_dotted"), position(names, "module_test_dotted.middle"));
  EXPECT_LT(position(names, "module_test_dotted.middle"), position(names, "module_test_dotted.middle.leaf"));
  // A position below names.size() proves the leaf is in the list at all.
  EXPECT_LT(position(names, "module_test_dotted.middle.leaf"), static_cast<std::ptrdiff_t>(names.size()));
}

// Each bad name is rejected with the same message by get_module and register_function, and leaves
// no module behind. The last check shows that capitals, digits and underscores are accepted.
TEST(ModuleTest, InvalidNamesAreRejected) {
  const char* const invalid[] = {"", ".", "a.", ".a", "a..b", "a b", "a-b", "a/b", "caf\xc3\xa9"};
  const auto fn = make_native_function([] { return std::int64_t{1}; }, String(u"one"));
  for (const char* name : invalid) {
    SCOPED_TRACE(name);
    const std::string expected = "Invalid module name: " + std::string(name) + ".";
    const auto error = Error::cast(get_module(name));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message().toUTF8(), expected);
    const auto registration = Error::cast(register_function(name, "one", fn));
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->message().toUTF8(), expected);
    EXPECT_FALSE(find_module(String::fromUTF8(name)));
  }
  EXPECT_TRUE(Module::cast(get_module("Module_Test_09.under_score")));
}

// Modules have separate classes, so a member added to one does not appear on the other; the Module
// class itself and a String are not modules.
TEST(ModuleTest, EachModuleHasItsOwnClass) {
  const Module first = module_named("module_test_classes_a");
  const Module second = module_named("module_test_classes_b");
  EXPECT_FALSE(raw_class_of(first).is(raw_class_of(second)));
  EXPECT_TRUE(raw_class_of(first).isDescendantOf(Module::getClass()));
  EXPECT_FALSE(Module::cast(Module::getClass()));
  EXPECT_FALSE(Module::cast(String(u"module_test_classes_a")));

  first.addMember(u"only_here", Integer(1));
  EXPECT_TRUE(Integer::cast(member(first, "only_here")));
  EXPECT_FALSE(property_of(second, property_ident_untyped::literal("only_here")));
}

// Eight threads ask for the same child module at once; all must get the same object, and the child
// and its parent must each be registered once.
TEST(ModuleTest, ConcurrentRequestsGetTheFirstModuleRegistered) {
  constexpr int thread_count = 8;
  std::vector<Any> seen(thread_count);
  std::vector<std::thread> threads;
  threads.reserve(thread_count);
  for (int i = 0; i < thread_count; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = get_module("module_test_race.child"); });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(Module::cast(seen[0]));
  for (const Any& module : seen) EXPECT_TRUE(module.same(seen[0]));

  const auto names = registered_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "module_test_race.child"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "module_test_race"), 1);
  EXPECT_TRUE(member(*find_module(u"module_test_race"), "child").same(seen[0]));
}

// register_function returns None on success. The function becomes a member, is listed in
// functions(), and takes the module as its declaring context.
TEST(ModuleTest, RegisteredFunctionIsCallableThroughTheModule) {
  const auto add = make_native_function([](std::int64_t a, std::int64_t b) { return a + b; }, String(u"add"));
  EXPECT_TRUE(register_function("module_test_functions", "add", add).is_none());

  const Module module = module_named("module_test_functions");
  const auto found = I_Invokable_Generic::cast(member(module, "add"));
  ASSERT_TRUE(found);
  const auto sum = Integer::cast(found->invokeWith({Integer(2), Integer(3)}));
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->value(), 5);
  EXPECT_TRUE(module.functions().find(String(u"add")).value_or(Any()).same(add));
  EXPECT_TRUE(add.declaringContext().same(module));

  // A function keeps the context it was first registered in.
  EXPECT_TRUE(register_function("module_test_functions.again", "plus", add).is_none());
  EXPECT_TRUE(add.declaringContext().same(module));
  // Although its context stays the first module, the function is still a member of the second one.
  EXPECT_TRUE(member(module_named("module_test_functions.again"), "plus").same(add));
}

// Registering a class makes it a member, sets its declaring context and gives it the qualname
// "module.Name". A registered property becomes the module's property object itself, and addMember
// under the same name later replaces its value, here with 7.
TEST(ModuleTest, RegisteredClassesAndPropertiesBecomeMembers) {
  const auto cls = Class_Generic::cast(class_builder_base("ModuleTestWidget").defclass_impl());
  ASSERT_TRUE(cls);
  EXPECT_TRUE(register_class("module_test_members", *cls).is_none());
  const Module module = module_named("module_test_members");
  EXPECT_TRUE(member(module, "ModuleTestWidget").same(*cls));
  EXPECT_TRUE(module.classes().find(String(u"ModuleTestWidget")).value_or(Any()).same(*cls));
  EXPECT_TRUE(cls->declaring_context().same(module));
  EXPECT_EQ(cls->qualname().toUTF8(), "module_test_members.ModuleTestWidget");

  const Property answer = Property::constant(Integer(42), String(u"The answer."));
  EXPECT_TRUE(register_property("module_test_members", "answer", answer).is_none());
  const auto property = property_of(module, property_ident_untyped::literal("answer"));
  ASSERT_TRUE(property);
  EXPECT_TRUE(property->same(answer));

  module.addMember(u"answer", Integer(7));
  const auto replaced = Integer::cast(member(module, "answer"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->value(), 7);

  // Once a property named internal is registered, the module has internal_marker; a newly made
  // sibling module does not.
  EXPECT_TRUE(register_property("module_test_members", "internal", Property::constant(Boolean(true))).is_none());
  EXPECT_TRUE(property_of(module, internal::internal_marker));
  EXPECT_FALSE(property_of(module_named("module_test_members.unmarked"), internal::internal_marker));
  EXPECT_EQ(internal::inlined_marker.name().toUTF8(), "inlined");
}

// "vesk" is the first module registered. Its get_logger member takes no parameters and returns the
// logger; the listed host classes are its members with "vesk" as their declaring context, while
// the Module class has none.
TEST(ModuleTest, HostModuleComesFirstWithLoggerAndRecord) {
  const auto all = modules();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().name().toUTF8(), "vesk");
  const Module& vesk = all.front();
  EXPECT_EQ(vesk.doc().toUTF8(), "Host object model.");

  const auto get = I_Invokable_Generic::cast(member(vesk, "get_logger"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->parameterCount(), 0u);
  EXPECT_TRUE(get->invokeWith({}).same(get_logger()));
  EXPECT_TRUE(get->declaringContext().same(vesk));

  for (const Class_Generic& cls : {LogRecord::getClass(), Logger::getClass(), Lazy_Generic::getClass(),
                                   Boxed_Generic::getClass(), External::getClass(), WeakReference::getClass()}) {
    SCOPED_TRACE(cls.name().toUTF8());
    EXPECT_TRUE(member(vesk, cls.name().toUTF8()).same(cls));
    EXPECT_TRUE(vesk.classes().find(cls.name()).value_or(Any()).same(cls));
    EXPECT_TRUE(cls.declaring_context().same(vesk));
  }
  EXPECT_TRUE(Module::getClass().declaring_context().is_none());
}

// globals() returns one shared map, so a value put through one call is found through a later call.
TEST(ModuleTest, GlobalsAreOneSharedMap) {
  globals().put(String(u"module_test_global"), Integer(5));
  const auto value = Integer::cast(globals().find(String(u"module_test_global")).value_or(Any()));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->value(), 5);
  EXPECT_TRUE(globals().same(globals()));
}
