// The extension's tests run in a process that has loaded the extension the
// way the host does: start-up handlers by level, then the entry point.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/system_error_watch.hpp"
#include "vesk/vesk.hpp"

extern "C" void kestrafon_extension_init();

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // gtest lists tests without running anything; starting Python is not needed then.
  if (!testing::GTEST_FLAG(list_tests)) {
    vesk::run_init_handlers();
    kestrafon_extension_init();
    if (!vesk::python::testing::system_error_watch::instance().install()) {
      std::fprintf(stderr, "The watch for SystemErrors could not be installed.\n");
      return 1;
    }
    testing::UnitTest::GetInstance()->listeners().Append(new vesk::python::testing::system_error_listener);
  }
  return RUN_ALL_TESTS();
}
