/*
 * Checks that Python's logging, run in the embedded interpreter, reaches the host log through a
 * handler on the root logger. The fixture collects each host log record as a (level, UTF-8
 * message) pair through a scoped sink, and turns stderr logging off for the length of the test.
 * Each test runs Python code and then compares the collected pairs or the text the code returns.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::text_of;

class LoggingBridgeTest : public ::testing::Test {
 protected:
  // The sink may be called while the test thread reads records(), so both sides take lock_ before
  // touching records_.
  LoggingBridgeTest() : sink_([this](const LogRecord& record) {
    std::lock_guard guard(lock_);
    records_.emplace_back(record.level(), record.message().toUTF8());
  }) {
    set_stderr_logging(false);
  }
  ~LoggingBridgeTest() override { set_stderr_logging(true); }

  // Returns a copy taken under the lock, so the caller reads a stable snapshot.
  std::vector<std::pair<std::int64_t, std::string>> records() {
    std::lock_guard guard(lock_);
    return records_;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<std::int64_t, std::string>> records_;
  // Declared after lock_ and records_, so it is built after them and destroyed before them; no
  // callback can reach them once they are gone.
  scoped_log_sink sink_;
};

TEST_F(LoggingBridgeTest, RootLoggerHasOneHostHandlerAtInfo) {
  const Any result = evaluate_expr(
      String(u"(lambda root: f\"{[type(h).__name__ for h in root.handlers]} {root.level}\")(__import__('logging').getLogger())"),
      None(), None());
  // Level 20 is Python's INFO.
  EXPECT_EQ(text_of(result), "['VeskLogHandler'] 20");
}

TEST_F(LoggingBridgeTest, RecordsReachTheHostLoggerWithTheirLevels) {
  evaluate(String(u"import logging\n"
                  u"logging.info('hello')\n"
                  u"logging.debug('dropped')\n"
                  u"logging.warning('w')\n"
                  u"logging.log(25, 'custom')"),
           None(), None(), None());
  const auto seen = records();
  // The root logger sits at INFO (20), so the debug record (10) is dropped, while the custom level
  // 25 passes; three of the four calls arrive.
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0], std::make_pair(std::int64_t{20}, std::string("hello")));
  EXPECT_EQ(seen[1], std::make_pair(std::int64_t{30}, std::string("w")));
  EXPECT_EQ(seen[2], std::make_pair(std::int64_t{25}, std::string("custom")));
}

TEST_F(LoggingBridgeTest, ExceptionInformationIsAppended) {
  evaluate(String(u"import logging\ntry:\n    1 / 0\nexcept ZeroDivisionError:\n    logging.exception('failed')"), None(),
           None(), None());
  const auto seen = records();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].first, 40);
  // rfind with position 0 only matches at the start, so this checks that the message comes first
  // and the traceback follows.
  EXPECT_EQ(seen[0].second.rfind("failed\nTraceback (most recent call last):", 0), 0U) << seen[0].second;
  EXPECT_NE(seen[0].second.find("ZeroDivisionError: division by zero"), std::string::npos);
}

// basicConfig configures the root logger as in python3, beside the bridge,
// which keeps getting the records.
TEST_F(LoggingBridgeTest, BasicConfigTakesEffectAndKeepsTheBridge) {
  // The finally block removes every handler except the bridge and puts the root level back to
  // INFO, so later tests see the default setup.
  const Any result = evaluate(String(u"import io, logging\n"
                                     u"stream = io.StringIO()\n"
                                     u"try:\n"
                                     u"    logging.basicConfig(stream=stream, level=logging.DEBUG, format='%(levelname)s|%(message)s')\n"
                                     u"    logging.debug('configured')\n"
                                     u"    names = [type(h).__name__ for h in logging.root.handlers]\n"
                                     u"finally:\n"
                                     u"    for handler in logging.root.handlers[:]:\n"
                                     u"        if type(handler).__name__ != 'VeskLogHandler':\n"
                                     u"            logging.root.removeHandler(handler)\n"
                                     u"    logging.root.setLevel(logging.INFO)\n"
                                     u"return f'{stream.getvalue()!r} {names}'"),
                              None(), None(), None());
  EXPECT_EQ(text_of(result), "'DEBUG|configured\\n' ['StreamHandler', 'VeskLogHandler']");
  const auto seen = records();
  ASSERT_EQ(seen.size(), 1U);
  // The bridge receives the debug record (10) because basicConfig lowered the root level to DEBUG.
  EXPECT_EQ(seen[0], std::make_pair(std::int64_t{10}, std::string("configured")));
}

}  // namespace
}  // namespace vesk::python
