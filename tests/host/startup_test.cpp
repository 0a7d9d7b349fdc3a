// First requests of the built-in classes, in fresh processes (the probe):
// any class may be the first one asked for, from any number of threads.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct probe_result {
  int status = -1;  // exit status; -1 when ended by a signal
  int signal = 0;
  bool timed_out = false;
  std::string output;  // stdout and stderr together
};

// Runs the probe with `arguments`, killed at the deadline.
probe_result run_probe(const std::vector<std::string>& arguments, std::chrono::seconds deadline) {
  probe_result result;
  std::array<int, 2> ends{-1, -1};
  if (pipe(ends.data()) != 0) return result;
  std::vector<char*> argv;
  std::string program = VESK_STARTUP_PROBE;
  argv.push_back(program.data());
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, ends[0]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  if (spawned != 0) {
    close(ends[0]);
    result.output = "<spawn failed>";
    return result;
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !result.timed_out) {
      kill(pid, SIGKILL);
      result.timed_out = true;
    }
    pollfd fd{ends[0], POLLIN, 0};
    const int ready = poll(&fd, 1, result.timed_out ? -1 : static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    std::array<char, 4096> buffer{};
    const ssize_t count = read(ends[0], buffer.data(), buffer.size());
    if (count > 0) {
      result.output.append(buffer.data(), static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  close(ends[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

void expect_whole(const probe_result& result, const std::string& what) {
  EXPECT_FALSE(result.timed_out) << what;
  EXPECT_EQ(result.signal, 0) << what << ": " << result.output;
  EXPECT_EQ(result.status, 0) << what << ": " << result.output;
  EXPECT_EQ(result.output, "ok\n") << what;
}

// The classes whose population reaches the host module or other classes
// that reach back: each as a process's very first host call.
TEST(StartupTest, AnyBuiltInClassMayBeTheFirstHostCall) {
  for (const char* name : {"Module", "String", "Class", "Any", "Type", "Error", "List", "HashMap", "Logger",
                           "I_Immutable", "Integer", "WeakReference"}) {
    expect_whole(run_probe({"first", name}, std::chrono::seconds(60)), name);
  }
}

// Eight threads make their first requests at once, each in its own order;
// over the runs every built-in class is some thread's first. A class seen
// before its population ended would show fewer members than it ends with.
TEST(StartupTest, FirstRequestsFromEightThreadsInAnyOrderSeeWholeClasses) {
  constexpr unsigned runs = 52;
  for (unsigned run = 0; run < runs; ++run) {
    expect_whole(run_probe({"race", std::to_string(run)}, std::chrono::seconds(60)), "run " + std::to_string(run));
    if (HasFailure()) break;
  }
}

// String's population makes Module's, which refers to String; a thread
// asking for Module meanwhile must get it only once String is whole too.
// The delays sweep the window in which Module is made and String is not.
TEST(StartupTest, NoClassIsHandedOutBeforeTheClassesItRefersToAreWhole) {
  for (unsigned delay = 0; delay <= 3000; delay += 50) {
    expect_whole(run_probe({"late", std::to_string(delay)}, std::chrono::seconds(60)),
                 "delay " + std::to_string(delay) + " us");
    if (HasFailure()) break;
  }
}

}  // namespace
