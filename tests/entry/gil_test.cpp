// The lock guard takes the interpreter lock whenever this thread does not
// hold it, also inside another guard: code there may have let the lock go
// by another route.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "host_program/test_support.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

TEST(GilGuardTest, AnInnerGuardTakesTheLockWhenItWasLetGo) {
  gil_guard outer;
  ASSERT_TRUE(PyGILState_Check());
  PyThreadState* saved = PyEval_SaveThread();
  {
    gil_guard inner;
    const bool held = PyGILState_Check() != 0;
    EXPECT_TRUE(held);
    if (held) {
      {
        gil_guard nested;  // held now: nothing to take
        EXPECT_TRUE(PyGILState_Check());
      }
      EXPECT_TRUE(PyGILState_Check());
      py_ref sum = testing::python_eval("20 + 22");
      EXPECT_EQ(sum ? PyLong_AsLong(sum.get()) : 0, 42);
    }
  }
  // The inner guard gave back what it took.
  EXPECT_FALSE(PyGILState_Check());
  PyEval_RestoreThread(saved);
  EXPECT_TRUE(PyGILState_Check());
}

// A foreign call (ctypes) lets the lock go and calls the extension's entry
// point, which enters Python again. In the host program, as running Python
// without the lock crashes.
TEST(GilGuardTest, AForeignCallBackIntoTheExtensionTakesTheLock) {
  const std::string code = std::string("import ctypes\nctypes.CDLL('") + VESK_EXTENSION_BINARY +
                           "').kestrafon_extension_init()\nreturn 'back'";
  vesk_host_test::process_options options;
  options.deadline = std::chrono::seconds(60);
  const auto result =
      vesk_host_test::run_process({VESK_HOST_PROGRAM, "--extension", VESK_EXTENSION_BINARY, "--statements", code}, options);
  EXPECT_EQ(result.signal, 0) << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "back\n");
}

}  // namespace
}  // namespace vesk::python
