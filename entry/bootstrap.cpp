#include <dlfcn.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/deferred_release.hpp"
#include "entry/gil.hpp"
#include "entry/host_api.hpp"
#include "entry/interpreter_config.hpp"
#include "entry/program_start.hpp"
#include "language/language_python.hpp"
#include "language/module_catalogue.hpp"

namespace vesk::python {
namespace {

// Adds every regular `.zip` file of the directory, in listing order; a
// missing or unreadable directory ends the scan quietly.
void add_archives_of(const std::filesystem::path& directory) {
  try {
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(directory)) {
      if (entry.is_regular_file() && entry.path().extension().string() == ".zip") {
        python_add_sys_path(String::fromUTF8(entry.path().string()));
      }
    }
  } catch (const std::exception&) {
  }
}

// Set once start-up has finished; the thread doing it may call back in
// while it runs (set-up code evaluates and compares).
std::atomic<bool> ready{false};
thread_local bool initializing_here = false;

void initialize_interpreter() {
  initializing_here = true;
  if (!Py_IsInitialized()) {
    if (const PyStatus status = initialize_python(); PyStatus_Exception(status)) {
      // As configured it cannot start; the defaults still may.
      log_start_up_problem(std::string(status.func ? status.func : "start-up") + ": " +
                           (status.err_msg ? status.err_msg : "failed"));
      Py_InitializeEx(0);
    }
    keep_host_interrupt();
    // No thread holds the lock between entries; the start-up thread's own
    // state is kept (never restored) so its later entries stay cheap.
    PyEval_SaveThread();
  }
  {
    // Also when another component of the process started the interpreter
    // before us: the queued paths and module python are ours to add.
    gil_guard gil;
    release_queued_references_at_exit();
    for (const Any& path : pending_sys_paths().items()) {
      if (auto text = String::cast(path)) python_add_sys_path(*text);
    }
    set_up_python_module();
  }
  language_python_class();
  ready.store(true, std::memory_order_release);
  initializing_here = false;
}

}  // namespace

void python_ensure_initialized() {
  if (ready.load(std::memory_order_acquire) || initializing_here) return;
  static std::once_flag once;
  // A caller holding the interpreter lock lets it go while it waits: the
  // set-up imports modules, which need the lock now and then.
  if (Py_IsInitialized() && PyGILState_Check()) {
    PyThreadState* saved = PyEval_SaveThread();
    std::call_once(once, initialize_interpreter);
    PyEval_RestoreThread(saved);
    return;
  }
  std::call_once(once, initialize_interpreter);
}

Any python_add_sys_path(const String& path) {
  if (!Py_IsInitialized()) {
    pending_sys_paths().append(path);
    return {};
  }
  gil_guard gil;
  py_ref sys = py_ref::steal(PyImport_ImportModule("sys"));
  if (!sys) return fetch_python_error();
  py_ref sys_path = py_ref::steal(PyObject_GetAttrString(sys.get(), "path"));
  if (!sys_path) {
    PyErr_Clear();
    return {};
  }
  if (!PyList_Check(sys_path.get())) return {};
  py_ref text = py_ref::steal(to_python(path));
  if (!text) return fetch_python_error();
  const int present = PySequence_Contains(sys_path.get(), text.get());
  if (present < 0) return fetch_python_error();
  if (present == 0 && PyList_Append(sys_path.get(), text.get()) < 0) return fetch_python_error();
  return {};
}

void python_bootstrap_paths(const std::string& directory) {
  const std::string site_packages = directory + "/site-packages";
  add_archives_of(site_packages);
  // A host application may fill the folder later; a Python program's path
  // names only folders that exist, as python3's does.
  std::error_code error;
  if (!running_as_program() || std::filesystem::is_directory(site_packages, error)) {
    python_add_sys_path(String::fromUTF8(site_packages));
  }
  add_archives_of(directory + "/python3/lib");
}

std::string extension_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&python_add_sys_path), &info) == 0 || !info.dli_fname) return {};
  try {
    // The folders are beside the file itself, not beside a link to it.
    std::error_code error;
    std::filesystem::path file = std::filesystem::canonical(info.dli_fname, error);
    if (error) file = std::filesystem::absolute(info.dli_fname);
    return file.parent_path().string();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace vesk::python
