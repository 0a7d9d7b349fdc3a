// Checked builds abort when a boundary leaves Python's error state at odds
// with its result, and the suite's watch sees every SystemError. Both in
// children: an abort ends the process, and the watch of this process must
// see none.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "support/child_process.hpp"
#include "support/python_test_support.hpp"
#include "support/system_error_watch.hpp"
#include "wrapper/shielded.hpp"

namespace vesk::python {
namespace {

using testing::variables;

const vesk::testing::fork_hooks k_python_fork = {.before = [] { PyOS_BeforeFork(); },
                                                 .in_parent = [] { PyOS_AfterFork_Parent(); },
                                                 .in_child = [] { PyOS_AfterFork_Child(); }};

#ifdef VESK_CHECK_BOUNDARIES

struct breach_case {
  const char* name;
  void (*breach)();
  const char* message;
};

TEST(BoundaryChecksTest, ABreachAbortsNamingTheBoundary) {
  const breach_case cases[] = {
      {"a slot failing with nothing set",
       [] { (void)shielded<PyObject*>(nullptr, "a broken slot", [] { return static_cast<PyObject*>(nullptr); }); },
       "a broken slot answered failure with no Python exception set"},
      {"a slot answering a value over a pending exception",
       [] {
         (void)shielded(-1, "a careless slot", [] {
           PyErr_SetString(PyExc_ValueError, "forgotten");
           return 0;
         });
       },
       "a careless slot answered a value with a Python exception pending"},
      {"a conversion to Python over a pending exception",
       [] {
         PyErr_SetString(PyExc_ValueError, "forgotten");
         Py_XDECREF(to_python(Integer(7)));
       },
       "to_python answered a value with a Python exception pending"},
  };
  for (const breach_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/tmp/vesk-breach-XXXXXX";
    const int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    gil_guard gil;  // held across fork(), as the interpreter requires
    const auto outcome = vesk::testing::run_in_child(
        [&] {
          dup2(fd, STDERR_FILENO);
          c.breach();
          return std::string("not stopped");
        },
        std::chrono::seconds(60), k_python_fork);
    close(fd);
    std::ifstream file(path);
    const std::string report((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    EXPECT_EQ(outcome.signal, SIGABRT) << outcome.output;
    EXPECT_NE(report.find(c.message), std::string::npos) << report;
  }
}

#endif

// A builtin that breaks the C API's contract: NULL with nothing set, or a
// bad argument to an internal function.
PyObject* fail_silently(PyObject* /*self*/, PyObject* /*unused*/) { return nullptr; }
PyObject* misuse_internals(PyObject* /*self*/, PyObject* /*unused*/) {
  PyErr_BadInternalCall();
  return nullptr;
}
PyMethodDef g_silent{"fail_silently", fail_silently, METH_NOARGS, nullptr};
PyMethodDef g_misuse{"misuse_internals", misuse_internals, METH_NOARGS, nullptr};

TEST(BoundaryChecksTest, TheWatchSeesSystemErrorsCaughtInPythonOrHandedToTheHost) {
  gil_guard gil;
  const auto outcome = vesk::testing::run_in_child(
      [] {
        auto& watch = testing::system_error_watch::instance();
        watch.take();
        Any silent;
        Any misuse;
        {
          gil_guard inner;
          py_ref silent_function = py_ref::steal(PyCFunction_New(&g_silent, nullptr));
          py_ref misuse_function = py_ref::steal(PyCFunction_New(&g_misuse, nullptr));
          silent = from_python(silent_function.get());
          misuse = from_python(misuse_function.get());
        }
        // Caught in Python: nothing reaches the host.
        const Any caught = evaluate(String(u"try:\n    f()\nexcept SystemError:\n    return 'caught'"),
                                    variables({{u"f", silent}}), None(), None());
        std::string report = display(caught).toUTF8() + "\n";
#ifdef VESK_CHECK_BOUNDARIES
        // Called by the host: no Python code runs at all.
        const Any failed = I_Invokable_Generic::cast(misuse)->invokeWith(std::vector<Any>{});
        report += Error::cast(failed) ? "host error\n" : "no host error\n";
#endif
        for (const std::string& line : watch.take()) report += line + "\n";
        return report;
      },
      std::chrono::seconds(60), k_python_fork);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.output.rfind("caught\n", 0), 0U) << outcome.output;
  EXPECT_NE(outcome.output.find("returned NULL without setting an exception (raised in"), std::string::npos)
      << outcome.output;
#ifdef VESK_CHECK_BOUNDARIES
  EXPECT_NE(outcome.output.find("host error\n"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("bad argument to internal function (at a boundary"), std::string::npos)
      << outcome.output;
#endif
}

}  // namespace
}  // namespace vesk::python
