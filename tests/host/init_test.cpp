/*
 * Tests run_init_handlers, which runs the handlers registered with add_init_handler level by level
 * from the lowest level up, and in registration order within a level. The fixture swaps the global
 * handler list for an empty one and turns off stderr logging for each test, then restores both, so
 * each test sees only its own handlers. Handlers made by note append their name to order, which is
 * compared with the expected sequence.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vesk/init.hpp"
#include "vesk/logger.hpp"

using namespace vesk;

namespace {

// Runs each test on an empty handler list and puts the real one back after.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // std::exchange takes out the live list and leaves an empty one; TearDown moves the saved list
    // back.
    saved_ = std::exchange(init_handlers_unsafe(), {});
    set_stderr_logging(false);
  }
  void TearDown() override {
    init_handlers_unsafe() = std::move(saved_);
    set_stderr_logging(true);
  }

  // The handler captures this so that it writes into this fixture's order.
  init_handler note(std::string name) {
    return [this, name = std::move(name)] { order.push_back(name); };
  }

  std::vector<std::string> order;

 private:
  std::vector<std::pair<InitLevel, init_handler>> saved_;
};

}  // namespace

// Each handler that throws, whether a std exception or another value such as an int, adds one to
// the returned count and is logged at error level, and the remaining handlers still run. The int
// thrown at Classes is logged first, so the second record holds the runtime_error message.
TEST_F(InitTest, LevelsRunInOrderAndFailuresAreLoggedWithoutStoppingOthers) {
  add_init_handler(InitLevel::Functions, note("4a"));
  add_init_handler(InitLevel::Classes, note("1a"));
  add_init_handler(InitLevel::Properties, [this] {
    order.push_back("3-throws");
    throw std::runtime_error("property setup broke");
  });
  add_init_handler(InitLevel::Scripts, note("2a"));
  add_init_handler(InitLevel::Classes, [] { throw 42; });
  add_init_handler(InitLevel::Classes, note("1b"));
  add_init_handler(InitLevel::Functions, note("4b"));

  std::vector<std::pair<std::int64_t, std::string>> logged;
  const scoped_log_sink sink([&](const LogRecord& record) {
    logged.emplace_back(record.level(), record.message().toUTF8());
  });
  EXPECT_EQ(run_init_handlers(), 2);
  EXPECT_EQ(order, (std::vector<std::string>{"1a", "1b", "2a", "3-throws", "4a", "4b"}));
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& [level, message] : logged) EXPECT_EQ(level, log_error);
  EXPECT_NE(logged[1].second.find("property setup broke"), std::string::npos) << logged[1].second;
}

// A handler added during the run at the current level or a later level runs in its turn. One added
// at an earlier level runs right after the handler that added it, as 1-late follows 2a.
TEST_F(InitTest, HandlersAddedWhileRunningRunInTheirTurnOrRightAfter) {
  add_init_handler(InitLevel::Scripts, [this] {
    order.push_back("2a");
    add_init_handler(InitLevel::Properties, note("3-late"));
    add_init_handler(InitLevel::Scripts, note("2-late"));
    add_init_handler(InitLevel::Classes, note("1-late"));
  });
  add_init_handler(InitLevel::Scripts, note("2b"));
  add_init_handler(InitLevel::Properties, note("3a"));
  add_init_handler(InitLevel::Classes, note("1a"));

  EXPECT_EQ(run_init_handlers(), 0);
  EXPECT_EQ(order, (std::vector<std::string>{"1a", "2a", "1-late", "2b", "2-late", "3a", "3-late"}));
}

// Levels order as plain integers, so values cast from numbers outside the named ones fit in;
// Scripts falls between 0 and 7.
TEST_F(InitTest, LevelsOutsideTheNamedOnesRunAscending) {
  add_init_handler(static_cast<InitLevel>(7), note("7"));
  add_init_handler(static_cast<InitLevel>(-1), note("-1"));
  add_init_handler(InitLevel::Scripts, note("2"));
  add_init_handler(static_cast<InitLevel>(0), note("0"));

  EXPECT_EQ(run_init_handlers(), 0);
  EXPECT_EQ(order, (std::vector<std::string>{"-1", "0", "2", "7"}));
}
