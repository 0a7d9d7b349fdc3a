// Fails a child process that stops making progress. Workers tick(); when
// the count has not moved for the quiet period, the watchdog writes every
// thread's stack to the report file (through gdb, attached to this
// process) and ends the process with `stalled_status`.
#pragma once

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

extern char** environ;

namespace vesk::testing {

// Writes the stacks of every thread of this process to `fd`. Without gdb,
// the stack of the calling thread only, with a note saying so.
inline void write_all_stacks(int fd) {
  // Where ptrace is limited to descendants, let the debugger attach to us.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string pid = std::to_string(getpid());
  const char* argv[] = {"gdb", "-batch", "-nx", "-p", pid.c_str(), "-ex", "thread apply all bt", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
  pid_t debugger = -1;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): posix_spawn's historical signature
  const int spawned = posix_spawnp(&debugger, "gdb", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int status = 0;
    while (waitpid(debugger, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(debugger, SIGKILL);
        waitpid(debugger, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  }
  const std::string note = "gdb could not show the threads; the watchdog's own stack follows\n";
  (void)!write(fd, note.data(), note.size());
  void* frames[64];
  backtrace_symbols_fd(frames, backtrace(frames, 64), fd);
}

class progress_watchdog {
 public:
  static constexpr int stalled_status = 86;

  // The report goes to the file at `report_path` (appended), or to stderr
  // when it cannot be opened.
  progress_watchdog(std::chrono::milliseconds quiet, std::string report_path)
      : quiet_(quiet), report_path_(std::move(report_path)), thread_([this] { watch(); }) {}
  ~progress_watchdog() {
    stop_ = true;
    thread_.join();
  }
  progress_watchdog(const progress_watchdog&) = delete;
  progress_watchdog& operator=(const progress_watchdog&) = delete;

  void tick() noexcept { progress_.fetch_add(1, std::memory_order_relaxed); }

 private:
  void watch() {
    std::uint64_t seen = progress_.load();
    auto last_move = std::chrono::steady_clock::now();
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::uint64_t now_seen = progress_.load(std::memory_order_relaxed);
      const auto now = std::chrono::steady_clock::now();
      if (now_seen != seen) {
        seen = now_seen;
        last_move = now;
      } else if (now - last_move >= quiet_) {
        stalled(seen);
      }
    }
  }

  [[noreturn]] void stalled(std::uint64_t seen) const {
    int fd = open(report_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) fd = STDERR_FILENO;
    const std::string head = "No progress for " + std::to_string(quiet_.count()) + " ms after " +
                             std::to_string(seen) + " steps; the threads:\n";
    (void)!write(fd, head.data(), head.size());
    write_all_stacks(fd);
    _exit(stalled_status);
  }

  const std::chrono::milliseconds quiet_;
  const std::string report_path_;
  std::atomic<std::uint64_t> progress_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace vesk::testing
