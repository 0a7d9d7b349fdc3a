// Fails every test during which a SystemError was raised: the interpreter
// raises one for a broken contract of the C API (a call answering NULL
// with no exception set, a bad argument to an internal function), so the
// suite must never see one. Seen are those raised in Python code (caught
// or not, through a sys.monitoring hook) and, in builds with boundary
// checks, those passing the extension's boundaries or made into host
// Errors.
#pragma once

#include <Python.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "bridge/boundary_checks.hpp"
#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"

namespace vesk::python::testing {

class system_error_watch {
 public:
  // Lives as long as the process: the interpreter is never finalised.
  static system_error_watch& instance() {
    static auto* watch = new system_error_watch;
    return *watch;
  }

  // Starts watching; false when the hook cannot be installed. Needs a
  // running interpreter; takes the lock itself.
  bool install() {
    gil_guard gil;
    py_ref globals = py_ref::steal(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return false;
    py_ref done = py_ref::steal(PyRun_String(k_hook, Py_file_input, globals.get(), globals.get()));
    if (!done) {
      PyErr_Print();
      return false;
    }
    python_seen_ = py_ref::borrow(PyDict_GetItemString(globals.get(), "seen"));
#ifdef VESK_CHECK_BOUNDARIES
    observe_boundary_exceptions(&observe);
#endif
    return python_seen_.get() != nullptr;
  }

  // The SystemErrors seen since the last call, one line each.
  std::vector<std::string> take() {
    std::vector<std::string> seen;
    {
      const std::lock_guard hold(lock_);
      seen.swap(seen_);
    }
    if (!python_seen_) return seen;
    gil_guard gil;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(python_seen_.get()); ++i) {
      const char* text = PyUnicode_AsUTF8(PyList_GET_ITEM(python_seen_.get(), i));
      seen.emplace_back(text ? text : "<a SystemError>");
    }
    PyErr_Clear();
    PyList_SetSlice(python_seen_.get(), 0, PyList_GET_SIZE(python_seen_.get()), nullptr);
    return seen;
  }

 private:
  static constexpr const char* k_hook =
      "import sys\n"
      "seen = []\n"
      "_tool = 4\n"
      "sys.monitoring.use_tool_id(_tool, 'vesk-tests')\n"
      "def _on_raise(code, offset, exception):\n"
      "    if isinstance(exception, SystemError):\n"
      "        seen.append(f'{type(exception).__name__}: {exception} (raised in {code.co_qualname})')\n"
      "sys.monitoring.register_callback(_tool, sys.monitoring.events.RAISE, _on_raise)\n"
      "sys.monitoring.set_events(_tool, sys.monitoring.events.RAISE)\n";

  // With the interpreter lock held and no exception pending.
  static void observe(PyObject* exception) noexcept {
    if (!exception || !PyErr_GivenExceptionMatches(exception, PyExc_SystemError)) return;
    std::string line = "SystemError: ";
    py_ref text = py_ref::steal(PyObject_Str(exception));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    line += utf8 ? utf8 : "?";
    line += " (at a boundary of the extension)";
    PyErr_Clear();
    system_error_watch& watch = instance();
    const std::lock_guard hold(watch.lock_);
    watch.seen_.push_back(std::move(line));
  }

  std::mutex lock_;
  std::vector<std::string> seen_;
  py_ref python_seen_;
};

// Adds a failure to the test that saw a SystemError. Appended after the
// default printer, it runs before the printer at the end of a test, so
// the failure is reported with the test.
class system_error_listener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo& /*test*/) override {
    const std::vector<std::string> seen = system_error_watch::instance().take();
    if (seen.empty()) return;
    std::string lines;
    for (const std::string& line : seen) lines += "  " + line + "\n";
    ADD_FAILURE() << "SystemError raised during the test:\n" << lines;
  }
};

}  // namespace vesk::python::testing
