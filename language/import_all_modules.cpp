// importAllModules: every module on sys.path in the catalogue, once.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/conversion.hpp"
#include "bridge/error_origin.hpp"
#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"
#include "entry/host_api.hpp"
#include "entry/python_activity.hpp"
#include "language/catalogue_names.hpp"
#include "language/module_catalogue.hpp"
#include "language/package_walk.hpp"
#include "proxy/python_type_class.hpp"

namespace vesk::python {
namespace {

// The kernel's ids of the threads of this process.
std::vector<pid_t> process_threads() {
  std::vector<pid_t> threads;
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", failed)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      threads.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return threads;
}

// Who builds the catalogue, and who waits for it. A thread that began after
// the building did may have been started by one of its imports, which may
// be joining it: that thread cannot wait and gets an Error instead.
struct catalogue_state {
  enum class phase { not_started, running, finished };
  std::mutex mutex;
  std::condition_variable changed;
  phase now = phase::not_started;
  std::thread::id worker;
  std::vector<pid_t> threads_before;
};

catalogue_state& catalogue() {
  static auto* state = new catalogue_state;
  return *state;
}

// While the catalogue imports, standard input is empty (input() raises
// EOFError) and standard output and error go nowhere: an import that
// prompts or prints neither stalls nor writes into the program's output.
class quiet_standard_streams {
 public:
  quiet_standard_streams() {
    py_ref io = py_ref::steal(PyImport_ImportModule("io"));
    py_ref os = py_ref::steal(PyImport_ImportModule("os"));
    py_ref devnull = py_ref::steal(os ? PyObject_GetAttrString(os.get(), "devnull") : nullptr);
    for (std::size_t i = 0; i < names.size(); ++i) {
      PyObject* current = PySys_GetObject(names[i]);
      saved_[i] = current ? py_ref::borrow(current) : py_ref();
      const char* mode = i == 0 ? "r" : "w";
      quiet_[i] = py_ref::steal(io && devnull ? PyObject_CallMethod(io.get(), "open", "Os", devnull.get(), mode)
                                              : nullptr);
      if (quiet_[i]) PySys_SetObject(names[i], quiet_[i].get());
    }
    clear_python_error();
  }
  ~quiet_standard_streams() {
    // What stopped the catalogue stays pending.
    PyObject* pending = PyErr_GetRaisedException();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!quiet_[i]) continue;
      PySys_SetObject(names[i], saved_[i] ? saved_[i].get() : Py_None);
    }
    // Left open: an import may have kept one (a logging handler made then
    // writes to it later), and closing it would make those writes fail.
    clear_python_error();
    PyErr_SetRaisedException(pending);
  }
  quiet_standard_streams(const quiet_standard_streams&) = delete;
  quiet_standard_streams& operator=(const quiet_standard_streams&) = delete;

 private:
  static constexpr std::array<const char*, 3> names{"stdin", "stdout", "stderr"};
  std::array<py_ref, 3> saved_;
  std::array<py_ref, 3> quiet_;
};

// While the catalogue runs on the main thread, each Ctrl-C whose handler
// raised is also noted in a list, for the walk to stop on one that the code
// it interrupted caught and dropped. Python's own handler (or the
// program's) still runs; one that lets the Ctrl-C pass stops nothing.
class interrupt_watch {
 public:
  interrupt_watch() {
    py_ref globals = py_ref::steal(PyDict_New());
    if (globals && PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) == 0) {
      py_ref done = py_ref::steal(PyRun_String(install, Py_file_input, globals.get(), globals.get()));
      PyObject* hits = done ? PyDict_GetItemString(globals.get(), "hits") : nullptr;
      if (hits && PyList_Check(hits)) {
        // Held here: the handler's globals are reachable from Python.
        hits_ = py_ref::borrow(hits);
        state_ = std::move(globals);
      }
    }
    clear_python_error();
  }
  ~interrupt_watch() {
    if (!state_) return;
    PyObject* pending = PyErr_GetRaisedException();
    py_ref done = py_ref::steal(PyRun_String(restore, Py_file_input, state_.get(), state_.get()));
    clear_python_error();
    PyErr_SetRaisedException(pending);
  }
  interrupt_watch(const interrupt_watch&) = delete;
  interrupt_watch& operator=(const interrupt_watch&) = delete;

  // The list of interrupts (borrowed), or null when none can be watched.
  PyObject* interrupts() const { return hits_.get(); }

 private:
  static constexpr const char* install =
      "import signal\n"
      "hits = []\n"
      "previous = signal.getsignal(signal.SIGINT)\n"
      "def noting(signum, frame):\n"
      "    try:\n"
      "        return previous(signum, frame)\n"
      "    except BaseException:\n"
      "        hits.append(signum)\n"
      "        raise\n"
      "installed = False\n"
      "if callable(previous):\n"
      "    try:\n"
      "        signal.signal(signal.SIGINT, noting)\n"
      "        installed = True\n"
      "    except ValueError:\n"
      "        pass\n";
  static constexpr const char* restore =
      "if installed and signal.getsignal(signal.SIGINT) is noting:\n"
      "    signal.signal(signal.SIGINT, previous)\n";
  py_ref state_;
  py_ref hits_;
};

// Imports everything; false when an interrupt or exit stopped it (left
// pending).
bool build_catalogue() {
  const auto python = find_module(String(u"python"));
  if (!python) return true;
  package_walk walk;
  walk.report = true;
  // A Ctrl-C whose handler has not run yet would run it inside the watch's
  // own set-up, which drops what it raises.
  if (PyErr_CheckSignals() < 0) return false;
  {
    const interrupt_watch watch;
    walk.interrupts = watch.interrupts();
    const quiet_standard_streams quiet;
    const std::vector<String> names = listed_modules(Py_None, true);
    if (PyErr_Occurred()) {
      if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)) return false;
      clear_python_error();
    }
    for (const String& name : names) {
      if (skipped_name(name)) continue;
      if (!catalogue_loads(name.view())) continue;
      const auto loaded = walk_module(walk, name, String(u"python." + name.str()));
      if (walk.stopped) return false;
      if (loaded) attach_module_property(*python, *loaded, name);
    }
    if (interrupted_quietly(walk)) return false;
    // Likewise for one that came after the last import, before the watch
    // ends.
    if (PyErr_CheckSignals() < 0) return false;
  }
  if (walk.failures > 0) {
    get_logger().log(log_warning, String(u"importAllModules: {} modules could not be imported.")
                                      .arg(String::fromUTF8(std::to_string(walk.failures))));
  }
  clear_python_error();
  return true;
}

// The pending KeyboardInterrupt or SystemExit as an Error that raises the
// very same exception when it reaches Python again.
Error stop_error() {
  py_ref exception = py_ref::steal(PyErr_GetRaisedException());
  if (!exception) return Error(String(u"The module catalogue was stopped."));
  std::u16string text = String::fromUTF8(Py_TYPE(exception.get())->tp_name).str();
  py_ref detail = py_ref::steal(PyObject_Str(exception.get()));
  const auto message = detail ? String::cast(from_python(detail.get())) : std::nullopt;
  if (message && !message->isEmpty()) text += u": " + message->str();
  clear_python_error();
  Error error{String(text)};
  attach_python_origin(error, exception.get());
  return error;
}

// Runs the catalogue on this thread, which has claimed it; None, or the
// Error of what stopped it.
Any run_as_worker() {
  catalogue_state& state = catalogue();
  const bool finished = build_catalogue();
  Any result;
  if (!finished) result = stop_error();
  {
    std::lock_guard guard(state.mutex);
    // An interrupted catalogue may be asked for again.
    state.now = finished ? catalogue_state::phase::finished : catalogue_state::phase::not_started;
    state.worker = std::thread::id();
    state.threads_before.clear();
  }
  state.changed.notify_all();
  return result;
}

}  // namespace

Any import_all_modules() {
  python_ensure_initialized();
  gil_guard gil;
  catalogue_state& state = catalogue();
  const std::thread::id me = std::this_thread::get_id();
  while (true) {
    {
      std::unique_lock guard(state.mutex);
      if (state.now == catalogue_state::phase::finished) return {};
      if (state.now == catalogue_state::phase::not_started) {
        state.now = catalogue_state::phase::running;
        state.worker = me;
        guard.unlock();
        // Taken outside the lock: listing threads reads the file system.
        std::vector<pid_t> threads = process_threads();
        guard.lock();
        state.threads_before = std::move(threads);
        guard.unlock();
        return run_as_worker();
      }
      // An import of the catalogue calling back in.
      if (state.worker == me) return {};
      // The catalogue's imports may be waiting for a class this thread builds.
      if (this_thread_builds_python_classes()) {
        return Error(String(u"The module catalogue is being built on another thread."));
      }
      const auto& before = state.threads_before;
      if (!before.empty() && std::find(before.begin(), before.end(), gettid()) == before.end()) {
        return Error(String(u"The module catalogue is being built on another thread."));
      }
    }
    // Waits without the interpreter lock, which the worker needs.
    const gil_release unlocked;
    std::unique_lock guard(state.mutex);
    state.changed.wait(guard, [&] { return state.now != catalogue_state::phase::running; });
  }
}

}  // namespace vesk::python
