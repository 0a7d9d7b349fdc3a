// Proxies dropped on threads that do not hold the interpreter lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "support/forked_case.hpp"
#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::python_run;
using testing::run_forked;
using testing::variables;

// A host list holding one proxy over a Python object whose release runs
// `on_release` (Python statements).
Any list_of_one_proxy(const std::string& on_release) {
  gil_guard gil;
  // The object sits in a list, not in the namespace its class refers to,
  // so that the proxy holds the only reference.
  const std::string source = "class Tracked:\n    def __del__(self):\n        " + on_release + "\nholder = [Tracked()]\n";
  py_ref holder = python_run(source.c_str(), "holder");
  List_Generic list(Type::untyped());
  if (!holder) return list;
  list.append(from_python(PyList_GET_ITEM(holder.get(), 0)));
  PyList_SetSlice(holder.get(), 0, 1, nullptr);
  return list;
}

constexpr const char* k_count_release =
    "import builtins; builtins.vesk_releases = getattr(builtins, 'vesk_releases', 0) + 1";

std::int64_t releases_so_far() {
  auto count = Integer::cast(evaluate_expr(String(u"getattr(__import__('builtins'), 'vesk_releases', 0)"), None(), None()));
  return count ? count->value() : -1;
}

TEST(ProxyReleaseTest, DroppingAProxyUnderAHostLockDoesNotWaitForTheInterpreter) {
  // A host thread holds a mutex and drops the last reference to a list of
  // Python values, while a Python thread holds the interpreter lock and
  // waits for that mutex.
  const auto outcome = run_forked(
      [] {
        const std::int64_t before = releases_so_far();
        std::mutex host_mutex;
        std::atomic<bool> host_locked{false};
        std::atomic<bool> python_waiting{false};
        std::thread host([&, list = list_of_one_proxy(k_count_release)]() mutable {
          std::lock_guard hold(host_mutex);
          host_locked = true;
          while (!python_waiting) std::this_thread::yield();
          std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it block on the mutex
          list = Any();
        });
        std::thread python([&] {
          while (!host_locked) std::this_thread::yield();
          const I_Invokable_Generic wait_for_host =
              make_function(String(u"wait_for_host"), Signature(Type::none(), {}), [&](std::span<const Any>) -> Any {
                python_waiting = true;
                std::lock_guard take(host_mutex);
                return {};
              });
          evaluate(String(u"wait_for_host()"), variables({{u"wait_for_host", wait_for_host}}), None(), None());
        });
        host.join();
        python.join();
        // Released by the next entry that holds the lock.
        return releases_so_far() == before + 1 ? 0 : 1;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(outcome.finished) << "deadlocked";
  EXPECT_EQ(outcome.status, 0);
}

TEST(ProxyReleaseTest, QueuedReleasesRunBeforeTheInterpreterStops) {
  char path[] = "/tmp/vesk-release-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const auto outcome = run_forked(
      [&path] {
        Any list = list_of_one_proxy("open(" + std::string("'") + path + "', 'w').write('released')");
        std::thread([list = std::move(list)]() mutable { list = Any(); }).join();
        PyGILState_Ensure();
        return Py_FinalizeEx() == 0 ? 0 : 1;
      },
      std::chrono::seconds(30));
  std::ifstream file(path);
  const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::remove(path);
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(content, "released");
}

}  // namespace
}  // namespace vesk::python
