// Drives the interpreter start-up in a fresh process, where the tests'
// own process cannot (its interpreter is already running).
//   bootstrap_probe queue DIR   queue DIR twice, start, add it again, print
//                               how often sys.path holds it and its position
//   bootstrap_probe race N      N threads start the interpreter at once
//   bootstrap_probe foreign DIR queue DIR, let another component start the
//                               interpreter, then start ours; print how often
//                               sys.path holds DIR and whether module python
//                               has python.sys
//   bootstrap_probe venv DIR    start with VIRTUAL_ENV=DIR, stderr logging
//                               off; print the host log records
#include <Python.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"
#include "entry/host_api.hpp"

using namespace vesk;
using namespace vesk::python;

namespace {

int queue(const char* directory) {
  const String path = String::fromUTF8(directory);
  python_add_sys_path(path);
  python_add_sys_path(path);
  if (Py_IsInitialized()) return 3;
  python_ensure_initialized();
  python_add_sys_path(path);
  gil_guard gil;
  py_ref sys = py_ref::steal(PyImport_ImportModule("sys"));
  py_ref sys_path = py_ref::steal(PyObject_GetAttrString(sys.get(), "path"));
  py_ref text = py_ref::steal(PyUnicode_FromString(directory));
  const Py_ssize_t count = PySequence_Count(sys_path.get(), text.get());
  const Py_ssize_t index = PySequence_Index(sys_path.get(), text.get());
  std::printf("count=%zd last=%d\n", count, index == PyList_Size(sys_path.get()) - 1 ? 1 : 0);
  return 0;
}

int race(int threads) {
  std::atomic<int> ready{0};
  std::atomic<int> ok{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < threads) {
      }
      python_ensure_initialized();
      if (!Py_IsInitialized()) return;
      gil_guard gil;
      py_ref value = py_ref::steal(PyLong_FromLong(1));
      if (value) ok.fetch_add(1);
    });
  }
  for (std::thread& worker : workers) worker.join();
  gil_guard gil;
  py_ref sys = py_ref::steal(PyImport_ImportModule("sys"));
  std::printf("ok=%d\n", ok.load());
  return 0;
}

Py_ssize_t sys_path_count(const char* directory) {
  py_ref sys = py_ref::steal(PyImport_ImportModule("sys"));
  py_ref sys_path = py_ref::steal(PyObject_GetAttrString(sys.get(), "path"));
  py_ref text = py_ref::steal(PyUnicode_FromString(directory));
  return PySequence_Count(sys_path.get(), text.get());
}

int foreign(const char* directory) {
  python_add_sys_path(String::fromUTF8(directory));
  if (Py_IsInitialized()) return 3;
  // Another component of the process starts the interpreter and keeps the
  // lock, as Py_InitializeEx leaves it.
  Py_InitializeEx(0);
  python_ensure_initialized();
  const bool has_sys = find_module(String(u"python.sys")).has_value();
  gil_guard gil;
  std::printf("count=%zd python.sys=%d\n", sys_path_count(directory), has_sys ? 1 : 0);
  return 0;
}

int venv(const char* directory) {
  set_stderr_logging(false);
  const scoped_log_sink sink([](const LogRecord& record) {
    std::printf("logged=%s %s\n", log_level_name(record.level()).toUTF8().c_str(), record.message().toUTF8().c_str());
  });
  setenv("VIRTUAL_ENV", directory, 1);  // NOLINT(concurrency-mt-unsafe): one thread yet
  python_ensure_initialized();
  return Py_IsInitialized() ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "queue") == 0) return queue(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "race") == 0) return race(std::atoi(argv[2]));
  if (argc == 3 && std::strcmp(argv[1], "foreign") == 0) return foreign(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "venv") == 0) return venv(argv[2]);
  std::fprintf(stderr, "usage: bootstrap_probe queue DIR | race N | foreign DIR | venv DIR\n");
  return 2;
}
