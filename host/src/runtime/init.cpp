#include "vesk/init.hpp"

#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "vesk/logger.hpp"

namespace vesk {

namespace {

// Handlers are added from static initialisers of other libraries, so the
// lock must exist before any of them runs.
std::recursive_mutex& handlers_lock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

thread_local bool t_running = false;

struct next_handler {
  std::size_t index;
  int level;
  init_handler handler;
};

// The handler to run next: one whose level has passed (added by a running
// handler) first, then one of the current level, then the first of the
// lowest level still to come. Registration order within each group.
std::optional<next_handler> pick_next(const std::vector<bool>& done, int current) {
  std::lock_guard guard(handlers_lock());
  const auto& handlers = init_handlers_unsafe();
  std::optional<std::size_t> passed, same, upcoming;
  int upcoming_level = std::numeric_limits<int>::max();
  for (std::size_t i = 0; i < handlers.size(); ++i) {
    if (i < done.size() && done[i]) continue;
    const int level = static_cast<int>(handlers[i].first);
    if (level < current) {
      passed = i;
      break;
    }
    if (level == current) {
      if (!same) same = i;
    } else if (level < upcoming_level) {
      upcoming_level = level;
      upcoming = i;
    }
  }
  const std::optional<std::size_t> chosen = passed ? passed : (same ? same : upcoming);
  if (!chosen) return std::nullopt;
  return next_handler{*chosen, static_cast<int>(handlers[*chosen].first), handlers[*chosen].second};
}

String failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return String::fromUTF8(std::string("Start-up handler failed: ") + e.what());
  } catch (...) {
    return String(u"Start-up handler failed: unknown exception.");
  }
}

}  // namespace

std::vector<std::pair<InitLevel, init_handler>>& init_handlers_unsafe() {
  static auto* handlers = new std::vector<std::pair<InitLevel, init_handler>>;
  return *handlers;
}

void add_init_handler(InitLevel level, init_handler handler) {
  std::lock_guard guard(handlers_lock());
  init_handlers_unsafe().emplace_back(level, std::move(handler));
}

int run_init_handlers() {
  // A handler running the handlers again would run itself without end.
  if (t_running) return 0;
  t_running = true;
  int failures = 0;
  std::vector<bool> done;
  int current = std::numeric_limits<int>::min();
  while (auto next = pick_next(done, current)) {
    if (next->index >= done.size()) done.resize(next->index + 1, false);
    done[next->index] = true;
    if (next->level > current) current = next->level;
    if (!next->handler) continue;
    try {
      next->handler();
    } catch (...) {
      ++failures;
      const String text = failure_text(std::current_exception());
      try {
        get_logger().log(log_error, text);
      } catch (...) {
        // Logging must not stop start-up either.
      }
    }
  }
  t_running = false;
  return failures;
}

}  // namespace vesk
