// Runs a piece of a test in a forked child, so that a crash or a hang ends
// the child and not the test process. The child is killed at the deadline.
#pragma once

#include <Python.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

namespace vesk::python::testing {

struct child_outcome {
  bool finished = false;  // false: killed at the deadline
  int status = -1;        // exit status; -1 when ended by a signal
};

// `body` returns the child's exit status. Call it from a thread that does
// not hold the interpreter lock; the child inherits a working interpreter.
inline child_outcome run_forked(const std::function<int()>& body, std::chrono::seconds deadline) {
  std::fflush(nullptr);
  const PyGILState_STATE state = PyGILState_Ensure();
  PyOS_BeforeFork();
  const pid_t pid = fork();
  if (pid == 0) {
    PyOS_AfterFork_Child();
    PyGILState_Release(state);
    int status = 3;
    try {
      status = body();
    } catch (...) {
      status = 4;
    }
    std::fflush(nullptr);
    _exit(status);
  }
  PyOS_AfterFork_Parent();
  PyGILState_Release(state);
  child_outcome outcome;
  if (pid < 0) return outcome;
  const auto until = std::chrono::steady_clock::now() + deadline;
  int wait_status = 0;
  while (true) {
    const pid_t done = waitpid(pid, &wait_status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return outcome;
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      waitpid(pid, &wait_status, 0);
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  outcome.finished = true;
  outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return outcome;
}

}  // namespace vesk::python::testing
