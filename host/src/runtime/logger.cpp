/*
 * Logs LogRecord values, which are script-visible objects holding a level and a message. Each
 * record goes to every registered sink and then, unless turned off, to stderr as a "NAME: message"
 * line. Records and the logger are instances of built-in classes whose fields are reached through
 * the two field idents, and the C++ constructor and the script-side $__init__ both fill them
 * through fill_record. Sinks live in a process-wide registry guarded by a mutex: add_log_sink
 * returns an id that remove_log_sink takes back, and Logger::log works on a copy so sinks may
 * change the registry while they run. get_logger hands out one shared Logger instance.
 */
#include "vesk/logger.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vesk/builder.hpp"
#include "vesk/instance.hpp"

namespace vesk {

namespace {

// Both idents must name the fields "$level" and "$message" declared in LogRecord::getClass.
// fill_record, level() and message() reach the fields only through them.
const field_ident_untyped level_field("$level");
const field_ident_untyped message_field("$message");

// True only for an object instance whose raw class is cls or descends from it. For any other
// value, such as an Integer, the && stops before its class is asked for.
bool is_instance_of(const Any& value, const Class_Generic& cls) {
  return value.as<object_value_instance>() && raw_class_of(value).isDescendantOf(cls);
}

// Gives an empty Any for a value that is not an object instance; level() then turns that into 0
// and message() into an empty String.
Any instance_field(const Any& value, const field_ident_untyped& ident) {
  const auto* object = value.as<object_value_instance>();
  return object ? object->field(ident) : Any();
}

// Both the C++ constructor and the script-side $__init__ call this, so both set the same two
// fields. A value that is not an instance is left untouched, and the results of set_field are not
// checked.
void fill_record(const Any& record, std::int64_t level, const String& message) {
  const auto* object = record.as<object_value_instance>();
  if (!object) return;
  object->set_field(level_field, Integer(level));
  object->set_field(message_field, message);
}

struct sink_entry {
  std::uint64_t id;
  // Shared so that the copy taken by Logger::log keeps a sink alive while it runs, even if
  // remove_log_sink drops it from the registry meanwhile.
  std::shared_ptr<const log_sink> sink;
};

struct sink_registry {
  // Guards sinks and next_id; to_stderr is atomic and is read without taking it.
  std::mutex lock;
  std::vector<sink_entry> sinks;
  // Ids start at 1 and only count up, each add_log_sink taking the next one.
  std::uint64_t next_id = 1;
  std::atomic<bool> to_stderr{true};
};

// Never destroyed: records may be logged while the process exits.
sink_registry& registry() {
  static auto* sinks = new sink_registry;
  return *sinks;
}

// Builds the whole line, e.g. "ERROR: disk full\n", before one fwrite call, using the name from
// log_level_name.
void write_stderr(const LogRecord& record) {
  std::string line = log_level_name(record.level()).toUTF8();
  line += ": ";
  line += record.message().toUTF8();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

LogRecord::LogRecord(std::int64_t level, const String& message) : Any(getClass().allocateInstance()) {
  fill_record(*this, level, message);
}

std::optional<LogRecord> LogRecord::cast(const Any& value) {
  if (!is_instance_of(value, getClass())) return std::nullopt;
  return LogRecord(value);
}

Class_Generic LogRecord::getClass() {
  static const builtin_class cls(u"LogRecord", [](object_value_class& target) {
    class_builder_base()
        .add_entry(entry_doc, "A message with its severity, on its way to the log sinks.")
        .add_entry(entry_module, "vesk")
        .add_entry(entry_field, field_builder("$level", Type::of(Integer::getClass()), "The severity (10 to 50)."),
                   field_builder("$message", Type::of(String::getClass()), "The text."))
        .add_entry(entry_methods, method_builder_base("$__init__")
                                      .assign_func([](const Any& self, std::int64_t level, const String& message) {
                                        fill_record(self, level, message);
                                      })
                                      .signature("level, message")
                                      .assign_doc("Makes a record of the level and message."))
        .apply(target);
  });
  return cls.get();
}

std::int64_t LogRecord::level() const {
  const auto level = Integer::cast(instance_field(*this, level_field));
  return level ? level->value() : 0;
}

String LogRecord::message() const {
  return String::cast(instance_field(*this, message_field)).value_or(String());
}

String log_level_name(std::int64_t level) {
  switch (level) {
    case log_debug:
      return String(u"DEBUG");
    case log_info:
      return String(u"INFO");
    case log_warning:
      return String(u"WARNING");
    case log_error:
      return String(u"ERROR");
    case log_critical:
      return String(u"CRITICAL");
    default:
      // Any level outside the five named constants prints as "LEVEL " followed by its decimal
      // value.
      return String::fromUTF8("LEVEL " + std::to_string(level));
  }
}

std::optional<Logger> Logger::cast(const Any& value) {
  if (!is_instance_of(value, getClass())) return std::nullopt;
  return Logger(value);
}

Class_Generic Logger::getClass() {
  static const builtin_class cls(u"Logger", [](object_value_class& target) {
    class_builder_base()
        .add_entry(entry_doc, "Hands log records to the sinks.")
        .add_entry(entry_module, "vesk")
        .add_entry(entry_methods, method_builder_base("$log")
                                      .assign_func([](const Logger& self, const LogRecord& record) { self.log(record); })
                                      .signature("record")
                                      .assign_doc("Logs the record."))
        .apply(target);
  });
  return cls.get();
}

void Logger::log(const LogRecord& record) const {
  sink_registry& sinks = registry();
  std::vector<sink_entry> current;
  {
    std::lock_guard guard(sinks.lock);
    // Sinks are then called in the order they were added, because add appends at the end and
    // remove erases in place, keeping the rest in order.
    current = sinks.sinks;
  }
  // Outside the lock: a sink may log or add and remove sinks itself.
  for (const auto& entry : current) {
    try {
      (*entry.sink)(record);
    } catch (...) {
      // One failing sink must not keep the record from the others.
    }
  }
  // Relaxed order is enough here: the flag only selects whether this record also goes to stderr,
  // after all sinks have run.
  if (sinks.to_stderr.load(std::memory_order_relaxed)) write_stderr(record);
}

Logger get_logger() {
  // One instance for the whole process, never freed; every call returns a handle to it.
  static const auto* logger = new Logger(Logger::getClass().allocateInstance());
  return *logger;
}

std::uint64_t add_log_sink(log_sink sink) {
  sink_registry& sinks = registry();
  // Wrapped before the lock is taken, so this allocation does not hold up concurrent log calls.
  auto shared = std::make_shared<const log_sink>(std::move(sink));
  std::lock_guard guard(sinks.lock);
  const std::uint64_t id = sinks.next_id++;
  sinks.sinks.push_back({id, std::move(shared)});
  return id;
}

void remove_log_sink(std::uint64_t id) {
  sink_registry& sinks = registry();
  // Declared before the guard, so it is destroyed after the guard unlocks. A log call that copied
  // the list earlier may still run the removed sink, and an unknown id leaves the list unchanged.
  std::shared_ptr<const log_sink> removed;  // destroyed outside the lock
  std::lock_guard guard(sinks.lock);
  for (auto it = sinks.sinks.begin(); it != sinks.sinks.end(); ++it) {
    if (it->id == id) {
      removed = std::move(it->sink);
      sinks.sinks.erase(it);
      return;
    }
  }
}

// Takes effect for log calls that read the flag after this store.
void set_stderr_logging(bool enabled) { registry().to_stderr.store(enabled, std::memory_order_relaxed); }

}  // namespace vesk
