/*
 * Tests the logger: level names, sinks added by scoped_log_sink and removed when it leaves scope,
 * isolation of a throwing sink, and making and logging LogRecords through the object model with
 * argument type checks. It also checks the stderr sink's format and switch, and delivery while
 * threads log and add and remove sinks at the same time. quiet_stderr turns the stderr sink off
 * for one test and back on at its end, so tests that only watch their own sinks print nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vesk/vesk.hpp"

using namespace vesk;

namespace {

// Level and message copied out of a record inside a sink, compared with the defaulted ==.
struct captured {
  std::int64_t level;
  std::string message;
  friend bool operator==(const captured&, const captured&) = default;
};

// gtest and gmock find this PrintTo to show a captured record as "level:message" in failure
// output.
void PrintTo(const captured& record, std::ostream* out) { *out << record.level << ":" << record.message; }

// Silences the stderr sink for a test.
class quiet_stderr {
 public:
  quiet_stderr() { set_stderr_logging(false); }
  ~quiet_stderr() { set_stderr_logging(true); }
  quiet_stderr(const quiet_stderr&) = delete;
  quiet_stderr& operator=(const quiet_stderr&) = delete;
};

}  // namespace

TEST(LoggerTest, LevelNames) {
  // The standard levels 10 to 50 have names; any other level, including zero and negatives, shows
  // as "LEVEL n".
  const std::pair<std::int64_t, const char*> cases[] = {
      {10, "DEBUG"}, {20, "INFO"},     {30, "WARNING"},  {40, "ERROR"},
      {50, "CRITICAL"}, {25, "LEVEL 25"}, {0, "LEVEL 0"}, {-5, "LEVEL -5"},
  };
  for (const auto& [level, name] : cases) EXPECT_EQ(log_level_name(level).toUTF8(), name) << level;
}

// Sinks are called in the order they were added, so outer sees first before inner; once inner's
// scope ends only outer gets second.
TEST(LoggerTest, SinksReceiveRecordsInOrderUntilRemoved) {
  const quiet_stderr quiet;
  std::vector<std::string> calls;
  const scoped_log_sink outer([&](const LogRecord& record) { calls.push_back("outer " + record.message().toUTF8()); });
  {
    const scoped_log_sink inner(
        [&](const LogRecord& record) { calls.push_back("inner " + record.message().toUTF8()); });
    get_logger().log(log_info, u"first");
  }
  get_logger().log(log_info, u"second");
  EXPECT_EQ(calls, (std::vector<std::string>{"outer first", "inner first", "outer second"}));
}

// The throwing sink is added first, yet the counting sink must still get the record and log must
// not let the exception out.
TEST(LoggerTest, ThrowingSinkDoesNotKeepRecordsFromOthers) {
  const quiet_stderr quiet;
  const scoped_log_sink throwing([](const LogRecord&) { throw std::runtime_error("sink broke"); });
  int delivered = 0;
  const scoped_log_sink counting([&](const LogRecord&) { ++delivered; });
  get_logger().log(log_warning, u"still delivered");
  EXPECT_EQ(delivered, 1);
}

TEST(LoggerTest, RecordsMadeAndLoggedThroughTheObjectModel) {
  const quiet_stderr quiet;
  std::vector<captured> seen;
  const scoped_log_sink sink([&](const LogRecord& record) {
    seen.push_back({record.level(), record.message().toUTF8()});
  });

  const auto record_class = I_Invokable_Generic::cast(LogRecord::getClass());
  ASSERT_TRUE(record_class);
  // Invoking the class takes the level then the message; swapping them gives a type mismatch Error
  // instead of a record.
  const Any made = record_class->invokeWith({Integer(30), String(u"w")});
  const auto record = LogRecord::cast(made);
  ASSERT_TRUE(record) << display(made).toUTF8();
  EXPECT_EQ(record->level(), 30);
  EXPECT_EQ(record->message().toUTF8(), "w");
  const auto message = [](const Any& result) {
    const auto error = Error::cast(result);
    return error ? error->message().toUTF8() : "<no error: " + display(result).toUTF8() + ">";
  };
  EXPECT_EQ(message(record_class->invokeWith({String(u"w"), Integer(30)})), "Types mismatch: expected String, got vesk.Integer.");

  // The logger's log method, bound to it, accepts a record and returns None, and gives an Error
  // for any argument that is not a LogRecord.
  const auto log = I_Invokable_Generic::cast(get_logger().boundMethod(method_ident_untyped::literal("log")));
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->invokeWith({*record}).is_none());
  EXPECT_EQ(message(log->invokeWith({String(u"not a record")})), "Types mismatch: expected LogRecord, got vesk.String.");

  get_logger().log(LogRecord(log_critical, u"native"));
  // Records logged through the object model and through the native call reach the same sink in the
  // order they were logged.
  EXPECT_THAT(seen, ::testing::ElementsAre(captured{30, "w"}, captured{50, "native"}));
  EXPECT_TRUE(get_logger().same(get_logger()));
}

// This test keeps the stderr sink on. Each record is written as "NAME: message" and a newline,
// with "LEVEL 25" for an unnamed level; while the sink is switched off nothing is written.
TEST(LoggerTest, StderrSinkWritesLevelNameAndMessage) {
  ::testing::internal::CaptureStderr();
  get_logger().log(log_error, u"disk full");
  get_logger().log(25, u"custom");
  set_stderr_logging(false);
  get_logger().log(log_error, u"hidden");
  set_stderr_logging(true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR: disk full\nLEVEL 25: custom\n");
}

TEST(LoggerTest, ConcurrentLoggingReachesEverySink) {
  const quiet_stderr quiet;
  std::atomic<int> delivered{0};
  const scoped_log_sink sink([&](const LogRecord&) { delivered.fetch_add(1); });
  constexpr int thread_count = 4;
  constexpr int per_thread = 50;
  std::vector<std::thread> threads;
  threads.reserve(thread_count);
  for (int t = 0; t < thread_count; ++t) {
    // Each thread adds and removes a sink around every message; the counting sink must still
    // receive all 4 * 50 = 200 records.
    threads.emplace_back([] {
      for (int i = 0; i < per_thread; ++i) {
        // Sinks come and go while others log.
        const scoped_log_sink passing([](const LogRecord&) {});
        get_logger().log(log_debug, u"tick");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(delivered.load(), thread_count * per_thread);
}
