// Runs a piece of a test in a forked child, so that a crash or a hang fails
// that test instead of ending the whole run. The child is killed at the
// deadline.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

namespace vesk::testing {

struct child_outcome {
  int status = -1;  // the exit status; -1 when ended by a signal
  int signal = 0;   // the signal that ended it, if one did
  bool timed_out = false;
  std::string output;  // what the body returned
};

// Called around fork() by callers whose process needs it (an embedded
// interpreter must be told).
struct fork_hooks {
  std::function<void()> before;
  std::function<void()> in_parent;
  std::function<void()> in_child;
};

inline child_outcome run_in_child(const std::function<std::string()>& body,
                                  std::chrono::milliseconds deadline = std::chrono::seconds(120),
                                  const fork_hooks& hooks = {}) {
  child_outcome outcome;
  std::array<int, 2> ends{-1, -1};
  if (pipe(ends.data()) != 0) {
    outcome.output = "<pipe failed>";
    return outcome;
  }
  if (hooks.before) hooks.before();
  const pid_t pid = fork();
  if (pid == 0) {
    if (hooks.in_child) hooks.in_child();
    close(ends[0]);
    std::string text;
    try {
      text = body();
    } catch (...) {
      text = "<the body threw>";
    }
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t count = write(ends[1], text.data() + written, text.size() - written);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      written += static_cast<std::size_t>(count);
    }
    _exit(0);
  }
  if (hooks.in_parent) hooks.in_parent();
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
    outcome.output = "<fork failed>";
    return outcome;
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !outcome.timed_out) {
      kill(pid, SIGKILL);
      outcome.timed_out = true;
    }
    pollfd fd{ends[0], POLLIN, 0};
    const int ready = poll(&fd, 1, outcome.timed_out ? -1 : static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    std::array<char, 4096> buffer{};
    const ssize_t count = read(ends[0], buffer.data(), buffer.size());
    if (count > 0) {
      outcome.output.append(buffer.data(), static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  close(ends[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return outcome;
}

}  // namespace vesk::testing
