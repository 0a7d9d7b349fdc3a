#include "entry/release_drainer.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "entry/interpreter_state.hpp"
#include "entry/sub_interpreter.hpp"

namespace vesk::python {
namespace {

struct drainer_state {
  std::mutex lock;
  std::condition_variable wake;
  bool started = false;
  bool due = false;
};

// Never destroyed: releases may come while the process exits. A forked
// child has no helper thread; it starts its own.
drainer_state* g_drainer = new drainer_state;

void forget_drainer_in_child() { g_drainer = new drainer_state; }

// An interpreter a thread is in drops its queue itself at its next entry,
// which may not come: it is tried again a little later.
constexpr std::chrono::milliseconds retry_after{100};

[[noreturn]] void drain_forever() {
  bool retry = false;
  for (;;) {
    {
      drainer_state& state = *g_drainer;
      std::unique_lock guard(state.lock);
      if (retry) {
        state.wake.wait_for(guard, retry_after, [&] { return state.due; });
      } else {
        state.wake.wait(guard, [&] { return state.due; });
      }
      state.due = false;
    }
    retry = false;
    if (!Py_IsInitialized() || Py_IsFinalizing()) continue;
    for (const std::int64_t id : interpreters_with_queued_releases()) {
      if (const std::shared_ptr<sub_interpreter> owner = sub_interpreter::find(id)) {
        retry = !owner->drain_released() || retry;
      }
    }
  }
}

}  // namespace

void wake_release_drainer() noexcept {
  drainer_state& state = *g_drainer;
  const std::lock_guard guard(state.lock);
  state.due = true;
  if (!state.started) {
    static const bool registered = pthread_atfork(nullptr, nullptr, forget_drainer_in_child) == 0;
    (void)registered;
    try {
      std::thread(drain_forever).detach();
      state.started = true;
    } catch (...) {
      // Without a helper the queue is dropped at the interpreter's next entry.
    }
  }
  state.wake.notify_one();
}

}  // namespace vesk::python
