/*
 * Checks how the Python extension starts and what it sets up. Module vesk.python must expose its
 * functions with docs and None defaults, and repeated binding must change nothing. Class definers
 * must refuse recursion and retry after a failure, and sys.path must gain each path once, with
 * library files beside the extension in a fixed order. Cases that need a fresh interpreter, or a
 * different way of loading, run the host program or the bootstrap probe as a child process and
 * compare its output exactly. The rest check that importing signal leaves the signal dispositions
 * alone and that any thread can take the lock after start-up.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "entry/class_definer.hpp"
#include "host_program/test_support.hpp"
#include "language/language_python.hpp"
#include "support/python_test_support.hpp"

// Declared with C linkage so the test can call the extension's binding entry point directly;
// BindApiChangesNothing calls it twice in a row.
extern "C" void kestrafon_extension_bind_api();

namespace vesk::python {
namespace {

using testing::message_of;
using testing::text_of;

// Looks the module up by name on every call, so each helper below reads its properties from the
// current registry entry.
Module vesk_python_module() {
  auto module = find_module(String(u"vesk.python"));
  EXPECT_TRUE(module);
  return *module;
}

// Gives nullopt when the module has no property of that name; otherwise the property's value cast
// to an invokable, which is itself empty when that value cannot be called.
std::optional<I_Invokable_Generic> module_function(const char* name) {
  auto property = property_of(vesk_python_module(), property_ident_untyped::literal(name));
  if (!property) return std::nullopt;
  return I_Invokable_Generic::cast(property->get(vesk_python_module()));
}

// The last `count` entries of sys.path, joined by "|".
std::string sys_path_tail(int count) {
  // The count becomes one UTF-16 digit by adding it to u'0', so only counts 0 to 9 give the
  // intended slice; for example 3 builds path[-3:].
  return text_of(evaluate_expr(String(u"'|'.join(__import__('sys').path[-" + std::u16string(1, u'0' + count) + u":])"),
                               None(), None()));
}

TEST(StartupTest, ModuleVeskPythonHasItsFunctionsAndDoc) {
  // Each name must be both a readable property of the module and an entry in its function table.
  for (const char* name : {"evaluate", "evaluate_expr", "evaluate_method", "python_add_sys_path",
                           "python_generate_stubs", "python_resolve", "python_thread_id", "python_interrupt"}) {
    EXPECT_TRUE(module_function(name)) << name;
    EXPECT_TRUE(vesk_python_module().functions().find(String::fromUTF8(name))) << name;
  }
  auto doc = property_of(vesk_python_module(), property_ident_untyped::literal("doc"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(text_of(doc->get(vesk_python_module())), "Interface to Python language.");
  // The expected text lists only the parameter names, in order, with no types.
  EXPECT_EQ(module_function("evaluate")->signature().toString(signature_names), u"code, locals, globals, outLocals");
  EXPECT_EQ(module_function("evaluate_expr")->doc(), u"Evaluates Python expression.");
}

TEST(StartupTest, OptionalArgumentsDefaultToNone) {
  auto evaluate_function = module_function("evaluate");
  ASSERT_TRUE(evaluate_function);
  const std::vector<Any>& defaults = evaluate_function->signature().defaults();
  // The three optional parameters must all default to None, which is what lets evaluate and
  // evaluate_expr be called with the code alone, as the next two lines do.
  ASSERT_EQ(defaults.size(), 3U);
  for (const Any& value : defaults) EXPECT_TRUE(value.is_none());
  EXPECT_EQ(Integer::cast((*evaluate_function)(String(u"return 1 + 2")))->value(), 3);
  EXPECT_EQ(Integer::cast((*module_function("evaluate_expr"))(String(u"2 * 3")))->value(), 6);
}

TEST(StartupTest, BindApiChangesNothing) {
  // Takes a snapshot of the module count and the last three sys.path entries before binding twice;
  // both must come out unchanged.
  const std::size_t before = modules().size();
  const std::string paths = sys_path_tail(3);
  kestrafon_extension_bind_api();
  kestrafon_extension_bind_api();
  EXPECT_EQ(modules().size(), before);
  EXPECT_EQ(sys_path_tail(3), paths);
}

TEST(StartupTest, ClassesAreDefinedOnce) {
  // same() compares identity, so two calls giving the same object means the class is built only
  // once.
  EXPECT_TRUE(language_python_class().same(language_python_class()));
  EXPECT_EQ(language_python_class().qualname(), u"vesk.python.LanguagePython");
}

// The build function asks its own definer for the class, so get re-enters itself while the class
// is still being initialized; the test expects a runtime_error naming the class instead of endless
// recursion.
class_definer& self_needing_definer();
Any build_self_needing() { return self_needing_definer().get(); }
class_definer& self_needing_definer() {
  static class_definer definer("SelfNeeding", build_self_needing);
  return definer;
}

// Counts calls to the build function: the first returns an Error, every later one builds the
// class.
int g_attempts = 0;
Any build_failing_once() {
  if (++g_attempts == 1) return Error(String(u"not now"));
  return class_builder_base("FailingOnce").defclass_impl();
}

TEST(StartupTest, ClassDefinersRefuseRecursionAndRetryFailures) {
  try {
    self_needing_definer().get();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Recursive call detected while initializing class: SelfNeeding");
  }
  // The first get sees the Error and throws host_error; the second builds the class again rather
  // than keeping the failure, which is why the attempt count ends at 2.
  static class_definer failing("FailingOnce", build_failing_once);
  EXPECT_THROW(failing.get(), host_error);
  EXPECT_EQ(failing.get().name(), u"FailingOnce");
  EXPECT_EQ(g_attempts, 2);
}

TEST(SysPathTest, APathIsAddedOnce) {
  // The path does not need to exist. Each call returns None, and after two calls sys.path must
  // hold the path only once.
  const String path(u"/nonexistent/vesk-test-path");
  EXPECT_TRUE(python_add_sys_path(path).is_none());
  EXPECT_TRUE(python_add_sys_path(path).is_none());
  EXPECT_EQ(text_of(evaluate_expr(String(u"str(__import__('sys').path.count('/nonexistent/vesk-test-path'))"), None(), None())),
            "1");
}

TEST(SysPathTest, LibraryFilesBesideTheExtensionGoOnSysPathInOrder) {
  vesk_host_test::scratch_directory directory;
  const std::string d = directory.path().string();
  // In the expected tail, a.zip sits right before site-packages, so none of b.txt, c.ZIP,
  // d.zip.bak or the directory dir.zip comes between them.
  directory.write("site-packages/a.zip", "not really a zip");
  directory.write("site-packages/b.txt", "");
  directory.write("site-packages/c.ZIP", "");
  directory.write("site-packages/d.zip.bak", "");
  std::filesystem::create_directories(directory.path() / "site-packages" / "dir.zip");
  directory.write("python3/lib/python313.zip", "");
  python_bootstrap_paths(d);
  EXPECT_EQ(sys_path_tail(3), d + "/site-packages/a.zip|" + d + "/site-packages|" + d + "/python3/lib/python313.zip");

  // With an empty directory, site-packages is still added, and it is the last entry, with nothing
  // after it.
  vesk_host_test::scratch_directory bare;
  python_bootstrap_paths(bare.path().string());
  EXPECT_EQ(sys_path_tail(1), bare.path().string() + "/site-packages");
}

TEST(SysPathTest, TheHostLoadingACopyOfTheExtensionUsesItsFolder) {
  vesk_host_test::scratch_directory directory;
  directory.write("site-packages/a.zip", "");
  directory.write("site-packages/b.txt", "");
  directory.write("python3/lib/python313.zip", "");
  // The host loads a copy placed in the scratch directory, so the expected paths come from that
  // directory and not from where the build put the extension.
  const std::filesystem::path copy = directory.path() / "libvesk_python.so";
  std::filesystem::copy_file(VESK_EXTENSION_BINARY, copy);
  const auto result = vesk_host_test::run_process(
      {VESK_HOST_PROGRAM, "--extension", copy.string(), "-e", "'|'.join(__import__('sys').path[-3:])"});
  const std::string d = directory.path().string();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, d + "/site-packages/a.zip|" + d + "/site-packages|" + d + "/python3/lib/python313.zip\n");
}

TEST(SysPathTest, PathsQueuedBeforeStartUpArrivePresentOnce) {
  // The probe queues the directory twice before start-up and adds it once more afterwards. count=1
  // shows the duplicates were dropped, and last=1 shows it is the final sys.path entry.
  const auto result = vesk_host_test::run_process({VESK_BOOTSTRAP_PROBE, "queue", "/nonexistent/queued"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "count=1 last=1\n");
}

// A host application may start the interpreter itself before the
// extension's first use: the queued paths and module python still come.
TEST(SysPathTest, QueuedPathsAndModulePythonArriveWhenAnotherComponentStartedPython) {
  // The probe starts the interpreter itself with Py_InitializeEx before calling
  // python_ensure_initialized; the output must still show the queued path once and find
  // python.sys.
  const auto result = vesk_host_test::run_process({VESK_BOOTSTRAP_PROBE, "foreign", "/nonexistent/foreign"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "count=1 python.sys=1\n");
}

// The library writes nothing to the process's streams: a refused virtual
// environment is reported through the host's logger.
TEST(InterpreterTest, ARefusedVirtualEnvironmentGoesToTheHostLogger) {
  vesk_host_test::scratch_directory directory;
  const std::string d = directory.path().string();
  // The empty scratch directory is refused as VIRTUAL_ENV. The probe has turned stderr logging off
  // and prints each log record, so err must be empty and out must hold exactly one WARNING record.
  const auto result = vesk_host_test::run_process({VESK_BOOTSTRAP_PROBE, "venv", d});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "logged=WARNING vesk python: VIRTUAL_ENV (" + d + ") is not a virtual environment; it is not used.\n");
}

// Modules that import signal (subprocess, asyncio, multiprocessing) leave
// the host's Ctrl-C to the host: CPython would make SIGINT raise
// KeyboardInterrupt on the thread that started the interpreter.
TEST(InterpreterTest, ImportingSignalLeavesTheHostsDispositionsAlone) {
  struct sigaction original {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &original), 0);
  // The test relies on the test process having SIGINT at its default disposition on entry.
  ASSERT_EQ(original.sa_handler, SIG_DFL);
  const Any seen = evaluate_expr(
      String(u"(lambda signal, subprocess: str((signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGPIPE))))"
             u"(__import__('signal'), __import__('subprocess'))"),
      None(), None());
  // Python's view of SIGINT and SIGPIPE after importing signal and subprocess must still be the
  // default. The loop below then checks the process's own dispositions, including SIGXFSZ.
  EXPECT_EQ(text_of(seen), "(<Handlers.SIG_DFL: 0>, <Handlers.SIG_DFL: 0>)");
  for (const int number : {SIGINT, SIGPIPE, SIGXFSZ}) {
    struct sigaction now {};
    ASSERT_EQ(sigaction(number, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "signal " << number;
  }
}

TEST(InterpreterTest, ConcurrentFirstStartsMakeOneInterpreter) {
  // Eight threads in the probe call python_ensure_initialized at the same moment; ok=8 means every
  // one of them then held the lock and could make an object.
  const auto result = vesk_host_test::run_process({VESK_BOOTSTRAP_PROBE, "race", "8"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "ok=8\n");
}

TEST(InterpreterTest, AnyThreadTakesTheLockAfterStartUp) {
  python_ensure_initialized();  // a second call returns at once
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  // Each of four threads takes and releases the lock 100 times; done counts the threads that made
  // an object on their last round.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&done] {
      for (int i = 0; i < 100; ++i) {
        gil_guard gil;
        py_ref value = py_ref::steal(PyLong_FromLong(i));
        if (value && i == 99) done.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(done.load(), 4);
}

}  // namespace
}  // namespace vesk::python
