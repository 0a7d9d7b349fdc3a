// Many host threads entering Python at once and re-entering it from host
// functions, while other threads take the host's locks, all finish; a host
// function marked blocking may wait for a thread that needs Python. Each
// case runs in a child under a watchdog that writes every thread's stack
// when progress stops; the canaries show that it does.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "language/module_catalogue.hpp"
#include "proxy/python_type_class.hpp"
#include "support/forked_case.hpp"
#include "support/python_test_support.hpp"
#include "support/watchdog.hpp"

namespace vesk::python {
namespace {

using testing::run_forked;
using testing::variables;
using vesk::testing::progress_watchdog;

struct watched_outcome {
  bool finished = false;  // false: killed at the deadline, the watchdog did not act
  int status = -1;
  std::string report;  // what the watchdog wrote
};

// Runs `body` in a child under a watchdog that acts after `quiet` without
// a tick; the child's status is 0 when the body answers true.
watched_outcome run_watched(const std::function<bool(progress_watchdog&)>& body, std::chrono::milliseconds quiet,
                            std::chrono::seconds deadline) {
  std::string path = "/tmp/vesk-watchdog-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd >= 0) close(fd);
  const auto outcome = run_forked(
      [&] {
        progress_watchdog watchdog(quiet, path);
        return body(watchdog) ? 0 : 1;
      },
      deadline);
  std::ifstream file(path);
  watched_outcome watched{outcome.finished, outcome.status,
                          std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>())};
  std::remove(path.c_str());
  return watched;
}

// down(depth, step) calls the Python function step(depth), which calls
// down(depth - 1, step) again: Python is entered anew at every level.
I_Invokable_Generic descending_function(bool blocking) {
  return method_builder_base("down")
      .assign_func([](std::int64_t depth, const Any& step) -> Any {
        if (depth == 0) return Integer(0);
        auto python = I_Invokable_Generic::cast(step);
        if (!python) return Error(String(u"step is not callable"));
        return python->invokeWith({Integer(depth)});
      })
      .signature("depth, step")
      .blocking(blocking)
      .function();
}

constexpr int k_threads = 8;
constexpr int k_evaluations = 10000;

// Host functions, modules and the Python module catalogue: the module
// registry's locks.
void take_registry_locks(int round) {
  static const I_Invokable_Generic constant = make_value_function(Integer(1));
  register_function("stress.registry", "f" + std::to_string(round % 64), constant);
  (void)force(get_module(std::string_view("stress.registry")));
  (void)modules();
  (void)find_module(String(u"python.sys"));
  if (round % 64 == 0) {
    gil_guard gil;
    (void)python_load_module(String(u"json"), String(u"stress.json"), false);
  }
}

// Host classes made and populated, and the caches of wrapper types and of
// Python-type classes.
void take_class_locks(int round, PyObject* python_types) {
  constexpr int k_pool = 64;
  static std::vector<Class_Generic> pool;
  if (round < k_pool) {
    pool.push_back(*Class_Generic::cast(
        class_builder_base("Stress" + std::to_string(round))
            .add_entry(entry_methods, method_builder_base("one").assign_func([](const Any&) { return std::int64_t{1}; }))
            .add_entry(entry_module, "stress.classes")
            .defclass_impl()));
  }
  const Class_Generic& cls = pool[static_cast<std::size_t>(round) % pool.size()];
  (void)cls.methods();
  (void)List_Generic::genericInstance(Type::of(cls));
  gil_guard gil;
  Py_XDECREF(to_python(cls.create()));
  (void)class_from_python_type(PyList_GET_ITEM(python_types, round % PyList_GET_SIZE(python_types)));
  PyErr_Clear();
}

TEST(DeadlockTest, ThreadsReenteringPythonWhileOthersTakeHostLocksFinish) {
  const auto outcome = run_watched(
      [](progress_watchdog& watchdog) {
        const String program(
            u"def step(n):\n"
            u"    return down(n - 1, step) + 1\n"
            u"return down(3, step)");
        std::atomic<int> wrong{0};
        std::atomic<bool> done{false};
        py_ref python_types;
        {
          gil_guard gil;
          python_types = testing::python_run("types = [type(f'T{i}', (), {}) for i in range(64)]", "types");
        }
        if (!python_types) return false;
        std::vector<std::thread> others;
        others.emplace_back([&] {
          for (int round = 0; !done; ++round, watchdog.tick()) take_registry_locks(round);
        });
        others.emplace_back([&] {
          for (int round = 0; !done; ++round, watchdog.tick()) take_class_locks(round, python_types.get());
        });
        others.emplace_back([&] {
          // More programs than the compiled-code cache keeps.
          for (int round = 0; !done; ++round, watchdog.tick()) {
            (void)evaluate_expr(String::fromUTF8(std::to_string(round % 3000) + " + 1"), None(), None());
          }
        });
        std::vector<std::thread> workers;
        for (int t = 0; t < k_threads; ++t) {
          // Half of them let the interpreter lock go in the host function.
          workers.emplace_back([&, down = descending_function(t % 2 == 0)] {
            for (int i = 0; i < k_evaluations; ++i) {
              const Any result = evaluate(program, variables({{u"down", down}}), None(), None());
              if (auto depth = Integer::cast(result); !depth || depth->value() != 3) {
                if (wrong++ == 0) std::fprintf(stderr, "wrong result: %s\n", display(result).toUTF8().c_str());
              }
              watchdog.tick();
            }
          });
        }
        for (std::thread& worker : workers) worker.join();
        done = true;
        for (std::thread& other : others) other.join();
        gil_guard gil;
        python_types = {};
        return wrong == 0;
      },
      std::chrono::seconds(30), std::chrono::seconds(500));
  EXPECT_TRUE(outcome.finished) << "killed at the deadline";
  EXPECT_EQ(outcome.status, 0) << outcome.report;
}

// Asks a thread of its own to evaluate Python and waits for its answer.
I_Invokable_Generic asking_function(bool blocking) {
  return method_builder_base("ask")
      .assign_func([]() -> Any {
        return std::async(std::launch::async, [] { return Any(evaluate_expr(String(u"6 * 7"), None(), None())); })
            .get();
      })
      .blocking(blocking)
      .function();
}

bool ask_repeatedly(progress_watchdog& watchdog, bool blocking) {
  const I_Invokable_Generic ask = asking_function(blocking);
  for (int i = 0; i < 20; ++i, watchdog.tick()) {
    const Any result = evaluate(String(u"return ask()"), variables({{u"ask", ask}}), None(), None());
    if (display(result) != u"42") return false;
  }
  return true;
}

// Takes a host lock, then the interpreter lock, while a host function
// called from Python (with the interpreter lock) waits for the host lock.
bool cross_locks(progress_watchdog& watchdog) {
  std::mutex host_lock;
  std::atomic<bool> locked{false};
  std::atomic<bool> inside{false};
  const I_Invokable_Generic grab =
      make_function(String(u"grab"), Signature(Type::none(), {}), [&](std::span<const Any>) -> Any {
        inside = true;
        while (!locked) std::this_thread::yield();
        const std::lock_guard hold(host_lock);
        return {};
      });
  std::thread host([&] {
    const std::lock_guard hold(host_lock);
    locked = true;
    while (!inside) std::this_thread::yield();
    (void)evaluate_expr(String(u"1"), None(), None());
  });
  std::thread python([&] { (void)evaluate(String(u"grab()"), variables({{u"grab", grab}}), None(), None()); });
  host.join();
  python.join();
  watchdog.tick();
  return true;
}

struct waiting_case {
  const char* name;
  std::function<bool(progress_watchdog&)> body;
  bool stalls;
};

TEST(DeadlockTest, TheWatchdogShowsTheThreadsOfAStalledChild) {
  const waiting_case cases[] = {
      {"a marked host function waits for a thread that calls Python",
       [](progress_watchdog& w) { return ask_repeatedly(w, true); }, false},
      {"an unmarked one holds the interpreter lock against that thread",
       [](progress_watchdog& w) { return ask_repeatedly(w, false); }, true},
      {"the interpreter lock and a host lock taken in opposite orders", cross_locks, true},
  };
  for (const waiting_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = run_watched(c.body, std::chrono::seconds(2), std::chrono::seconds(120));
    ASSERT_TRUE(outcome.finished) << "killed at the deadline";
    if (!c.stalls) {
      EXPECT_EQ(outcome.status, 0) << outcome.report;
      continue;
    }
    EXPECT_EQ(outcome.status, progress_watchdog::stalled_status);
    EXPECT_NE(outcome.report.find("No progress for 2000 ms"), std::string::npos) << outcome.report;
    // The stacks of all threads: one of them waits for the interpreter lock.
    EXPECT_NE(outcome.report.find("Thread 3 "), std::string::npos) << outcome.report;
    EXPECT_NE(outcome.report.find("PyGILState_Ensure"), std::string::npos) << outcome.report;
  }
}

}  // namespace
}  // namespace vesk::python
