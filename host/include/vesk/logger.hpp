// The host logger. Module vesk exposes get_logger() and LogRecord to
// scripts; records go to the sinks, and to stderr while that sink is on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "vesk/string.hpp"

namespace vesk {

inline constexpr std::int64_t log_debug = 10;
inline constexpr std::int64_t log_info = 20;
inline constexpr std::int64_t log_warning = 30;
inline constexpr std::int64_t log_error = 40;
inline constexpr std::int64_t log_critical = 50;

class LogRecord : public Any {
 public:
  LogRecord(std::int64_t level, const String& message);
  static std::optional<LogRecord> cast(const Any& value);
  static Class_Generic getClass();
  std::int64_t level() const;
  String message() const;

 private:
  explicit LogRecord(Any value) noexcept : Any(std::move(value)) {}
};

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", or "LEVEL <n>".
String log_level_name(std::int64_t level);

class Logger : public Any {
 public:
  static std::optional<Logger> cast(const Any& value);
  static Class_Generic getClass();
  void log(const LogRecord& record) const;
  void log(std::int64_t level, const String& message) const { log(LogRecord(level, message)); }

 private:
  friend Logger get_logger();
  explicit Logger(Any value) noexcept : Any(std::move(value)) {}
};

Logger get_logger();

using log_sink = std::function<void(const LogRecord&)>;
// Sinks run on the logging thread, in the order they were added.
std::uint64_t add_log_sink(log_sink sink);
void remove_log_sink(std::uint64_t id);
// The stderr sink ("WARNING: text") is on by default.
void set_stderr_logging(bool enabled);

// Adds a sink for the scope's lifetime.
class scoped_log_sink {
 public:
  explicit scoped_log_sink(log_sink sink) : id_(add_log_sink(std::move(sink))) {}
  ~scoped_log_sink() { remove_log_sink(id_); }
  scoped_log_sink(const scoped_log_sink&) = delete;
  scoped_log_sink& operator=(const scoped_log_sink&) = delete;

 private:
  std::uint64_t id_;
};

}  // namespace vesk
