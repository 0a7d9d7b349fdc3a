// The extension's tests run in a process that has loaded the extension the
// way the host does: start-up handlers by level, then the entry point.
#include <gtest/gtest.h>

#include "vesk/vesk.hpp"

extern "C" void kestrafon_extension_init();

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // gtest lists tests without running anything; starting Python is not needed then.
  if (!testing::GTEST_FLAG(list_tests)) {
    vesk::run_init_handlers();
    kestrafon_extension_init();
  }
  return RUN_ALL_TESTS();
}
