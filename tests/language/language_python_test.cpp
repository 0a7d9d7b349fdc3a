/*
 * Tests how Python is wired into the host. The cases cover the python module tree of registered
 * standard modules, the single LanguagePython instance and its operations reached by name, and
 * python_resolve on dotted names. They also check that nested evaluations do not inherit replaced
 * builtins. All run in this process with gtest checks except importAllModules, which runs in a
 * separate host program whose output and warning lines are read back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "language/language_python.hpp"
#include "host_program/test_support.hpp"
#include "support/python_test_support.hpp"
#include "tools/resolve.hpp"

namespace vesk::python {
namespace {

using testing::message_of;
using testing::text_of;
using testing::variables;

// A missing property gives a "no property" Error instead of a null, so the comparisons that follow
// fail rather than crash.
Any member_value(const Any& owner, const char* name) {
  const auto property = property_of(owner, property_ident_untyped::literal(name));
  return property ? force(property->get(owner)) : Any(Error(String(u"no property")));
}

TEST(PythonModuleTest, StandardModulesHangUnderPython) {
  const auto python = find_module(String(u"python"));
  ASSERT_TRUE(python);
  EXPECT_TRUE(python->doc().startsWith(u"Python is an easy to learn, powerful programming language."));
  EXPECT_EQ(text_of(member_value(*python, "icon")), ":/vesk/icons/py.svg");
  // Each standard module registered as python.<name> must be the very object found as the python
  // module's member of that name.
  for (const char* name : {"builtins", "collections", "datetime", "decimal", "sys", "types", "typing"}) {
    SCOPED_TRACE(name);
    const auto registered = find_module(String::fromUTF8(std::string("python.") + name));
    ASSERT_TRUE(registered);
    EXPECT_TRUE(member_value(*python, name).same(*registered));
  }
  const auto abc = find_module(String(u"python.collections.abc"));
  ASSERT_TRUE(abc);
  EXPECT_TRUE(member_value(*find_module(String(u"python.collections")), "abc").same(*abc));
  // Host code reads a module's values through its proxy members.
  const Any version = member_value(*find_module(String(u"python.sys")), "version");
  // The proxy member must agree with the version that Python itself reports.
  EXPECT_EQ(text_of(version), text_of(evaluate_expr(String(u"__import__('sys').version"), None(), None())));
  // Python code reaches them too, as a global.
  EXPECT_EQ(text_of(evaluate(String(u"return f'{python.sys is __import__(\"sys\")} {python.collections.abc.Mapping}'"),
                             None(), None(), None())),
            "True <class 'collections.abc.Mapping'>");
}

TEST(LanguagePythonTest, OneInstanceNamedPythonThatEvaluates) {
  const Any instance = language_python_instance();
  // The class attribute instance and two constructions must all be the one object returned by
  // language_python_instance.
  const Any seen = evaluate(String(u"L = vesk.python.LanguagePython\nreturn (L.instance, L(), L())"), None(), None(), None());
  const auto three = I_Sequence_Generic::cast(seen);
  ASSERT_TRUE(three) << display(seen).toUTF8();
  for (std::int64_t i = 0; i < 3; ++i) EXPECT_TRUE(force(three->at(i)).same(instance)) << i;
  EXPECT_EQ(text_of(member_value(instance, "name")), "Python");
  EXPECT_EQ(display(member_value(instance, "canEvaluate")), u"true");
  EXPECT_TRUE(I_Language::cast(instance));
}

TEST(LanguagePythonTest, LanguageOperationsReachTheirFunctions) {
  const Any language = language_python_instance();
  // Looks up a method on the language by name and forces its result, giving a "no method" Error
  // when the method is absent.
  const auto call = [&](const char* name, std::vector<Any> arguments) {
    const auto method = method_of(language, method_ident_untyped::literal(name));
    if (!method) return Any(Error(String(u"no method")));
    return force(method->invokeWith(arguments));
  };
  HashMap_Generic out(Type::of(String::getClass()), Type::untyped());
  out.put(String(u"x"), Any());
  // The statement returns None, which text_of shows as "<not a text: None>". The fourth argument,
  // a map that already has key x, receives the new value.
  EXPECT_EQ(text_of(call("evaluate", {String(u"x = 'set'"), Any(), Any(), out})), "<not a text: None>");
  EXPECT_EQ(text_of(*out.find(String(u"x"))), "set");
  EXPECT_EQ(display(call("evaluateExpression", {String(u"a * 2"), variables({{u"a", Integer(21)}})})), u"42");
  const Any self = String(u"me");
  EXPECT_EQ(text_of(call("evaluateMethod", {self, String(u"return self + '!'"), Any(), Any(), Any()})), "me!");
  EXPECT_TRUE(call("fromNativeClass", {String::getClass()}).same(String::getClass()));
  EXPECT_EQ(text_of(call("toCode", {Tuple_Generic({Integer(1), String(u"a")})})), "(1, 'a')");
  EXPECT_EQ(text_of(call("nativeClassName", {Integer::getClass()})), "int");
  // A class built with no native name gives None.
  EXPECT_TRUE(call("nativeClassName", {Class_Generic(*Class_Generic::cast(
                                          class_builder_base("Unnamed").defclass_impl()))}).is_none());
  EXPECT_EQ(text_of(call("typeName", {Type::of(List_Generic::genericInstance(Type::of(String::getClass())))})),
            "List[str]");
}

TEST(PythonResolveTest, NamesGiveModulesTheirEntriesOrErrors) {
  // An empty name gives None rather than an Error.
  EXPECT_TRUE(python_resolve(String()).is_none());
  EXPECT_EQ(text_of(evaluate_expr(String(u"repr(p)"), variables({{u"p", force(python_resolve(String(u"os.path")))}}),
                                  None())),
            "<module 'posixpath' (frozen)>");
  const Any json = force(python_resolve(String(u"json")));
  EXPECT_EQ(raw_class_of(json).name(), u"PythonProxy");
  EXPECT_EQ(text_of(evaluate_expr(String(u"j.dumps([1])"), variables({{u"j", json}}), None())), "[1]");
  EXPECT_EQ(message_of(force(python_resolve(String(u"no_such_module_here")))), "No module named 'no_such_module_here'");
  EXPECT_EQ(message_of(force(python_resolve(String(u"os.no_such_name")))), "Unable to find the object: os.no_such_name.");
  // The name reaches Python whole: a NUL does not import another module.
  EXPECT_EQ(message_of(force(python_resolve(String(std::u16string(u"os\0x", 4))))),
            std::string("Unable to find the module: os\0x.", 32));
  // After the failed resolves, no Python error may be left set; this is checked under the GIL.
  gil_guard gil;
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(EvaluationBuiltinsTest, NestedEvaluationsSeeTheirCallersBuiltins) {
  // The first evaluation runs with builtins that exec replaced; later ones
  // must not inherit them from the namespace cache.
  const Any nested = evaluate(String(u"scope = {'__builtins__': {'len': lambda x: 'replaced'}, 'vesk': vesk}\n"
                                     u"exec(\"found = vesk.python.evaluate_expr('len([1, 2])')\", scope)\n"
                                     u"return scope['found']"),
                              None(), None(), None());
  // The nested evaluate_expr saw the replaced len; the next evaluation must get the real len again
  // and return 2.
  EXPECT_EQ(text_of(nested), "replaced");
  EXPECT_EQ(display(evaluate_expr(String(u"len([1, 2])"), None(), None())), u"2");
}

TEST(ImportAllModulesTest, ImportsPackagesWithoutRunningPrograms) {
  // In a child with a deadline and no input: a module that ran a test
  // suite, opened a window or waited at a prompt would show here.
  vesk_host_test::process_options options;
  options.deadline = std::chrono::seconds(300);
  // Runs importAllModules twice and then checks which names the python module has. json and email
  // must be present; test, idlelib, this and antigravity must not.
  const auto result = vesk_host_test::run_process(
      {VESK_HOST_PROGRAM, "--extension", VESK_EXTENSION_BINARY, "--statements",
       "L = vesk.python.LanguagePython\n"
       "L.importAllModules()\n"
       "L.importAllModules()\n"
       "def has(module, name):\n"
       "    try:\n"
       "        getattr(module, name)\n"
       "        return True\n"
       "    except Exception:\n"
       "        return False\n"
       "return [has(python, name) for name in ('json', 'email', 'test', 'idlelib', 'this', 'antigravity')] + "
       "[python.json.decoder is __import__('json.decoder').decoder, python.email.mime.text.__name__]"},
      options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "[True, True, False, False, False, False, True, 'email.mime.text']\n");
  // Modules that cannot be imported here (another platform's, a missing
  // library's) are reported, one line each, and counted.
  std::istringstream err(result.err);
  std::size_t failures = 0;
  for (std::string line; std::getline(err, line);) {
    if (line.rfind("WARNING: Unable to import the module ", 0) == 0) {
      ++failures;
    } else {
      EXPECT_EQ(line, "WARNING: importAllModules: " + std::to_string(failures) + " modules could not be imported.");
    }
  }
}

}  // namespace
}  // namespace vesk::python
