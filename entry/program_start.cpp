// The entry points a host program uses to be a Python: CPython parses the
// program's command line and runs it (-c, -m, a file, a directory or zip
// archive, standard input, the prompt) with python3's own semantics, its
// signal set-up and its exit statuses. Other host applications never call
// these: for them the library starts the interpreter with the host's
// signals, streams and command line left alone.
#include <Python.h>

#include "entry/program_start.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "bridge/py_ref.hpp"

#include "entry/host_api.hpp"
#include "language/evaluation.hpp"

#define VESK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using vesk::python::py_ref;

std::atomic<bool> as_program{false};

// Host modules become globals of __main__, as in every evaluation; a name the
// program already has (__builtins__, __name__) keeps its value. They are
// builtins of the program too: multiprocessing's spawn and forkserver
// children run the main script again as __mp_main__, whose functions look
// them up there.
int add_host_modules_to_main() {
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  if (!main) return -1;
  const py_ref hosts = py_ref::steal(vesk::python::python_host_namespace());
  if (!hosts) return -1;
  if (PyDict_Merge(PyModule_GetDict(main), hosts.get(), 0) < 0) return -1;
  return PyDict_Merge(PyEval_GetBuiltins(), hosts.get(), 0) < 0 ? -1 : 0;
}

// python3 prints its banner before an interactive prompt that runs no code
// first; the prompt here names the host modules too, before it.
void announce_host_modules() {
  PyObject* flags = PySys_GetObject("flags");  // borrowed
  PyObject* argv = PySys_GetObject("argv");    // borrowed
  py_ref quiet = py_ref::steal(flags ? PyObject_GetAttrString(flags, "quiet") : nullptr);
  if (!quiet || PyObject_IsTrue(quiet.get()) != 0 || !argv || !PyList_Check(argv) || PyList_GET_SIZE(argv) == 0 ||
      isatty(STDIN_FILENO) == 0) {
    PyErr_Clear();
    return;
  }
  const char* first = PyUnicode_AsUTF8(PyList_GET_ITEM(argv, 0));
  if (!first || (std::strcmp(first, "") != 0 && std::strcmp(first, "-") != 0)) {
    PyErr_Clear();
    return;
  }
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  py_ref names = py_ref::steal(main ? PyDict_Keys(PyModule_GetDict(main)) : nullptr);
  if (!names || PyList_Sort(names.get()) < 0) {
    PyErr_Clear();
    return;
  }
  std::string line;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
    const char* name = PyUnicode_AsUTF8(PyList_GET_ITEM(names.get(), i));
    if (!name || std::strncmp(name, "__", 2) == 0) continue;
    line += (line.empty() ? "" : ", ") + std::string(name);
  }
  PyErr_Clear();
  if (!line.empty()) std::fprintf(stderr, "Host modules (globals of __main__): %s\n", line.c_str());
}

}  // namespace

bool vesk::python::running_as_program() { return as_program.load(std::memory_order_acquire); }

// Starts the interpreter from the program's command line. 0 when it runs (the
// calling thread no longer holds the interpreter lock); 1 when the command
// line ended the run (-h, -V, a mistake), with the status in *exit_status
// and CPython's message printed.
VESK_EXPORT int vesk_python_program_start(int argc, char** argv, int* exit_status) {
  as_program.store(true, std::memory_order_release);
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // A Python program owns the process: python3's signal dispositions
  // (SIGPIPE and SIGXFSZ ignored, SIGINT raising KeyboardInterrupt), its C
  // streams and its command line. sys.executable is found from argv[0], so
  // that children and virtual environments run the program again.
  PyStatus status = PyConfig_SetBytesArgv(&config, argc, argv);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_IsExit(status)) {
    *exit_status = status.exitcode;
    return 1;
  }
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);  // prints, exits with status 1
  PyEval_SaveThread();
  return 0;
}

// Runs what the command line asks, as python3 does, and stops the
// interpreter; the exit status. An unhandled KeyboardInterrupt ends the
// process by SIGINT, so the caller sees the signal.
VESK_EXPORT int vesk_python_program_run() {
  vesk::python::python_ensure_initialized();
  PyGILState_Ensure();  // kept: Py_RunMain ends the interpreter
  if (add_host_modules_to_main() < 0) PyErr_Print();
  announce_host_modules();
  return Py_RunMain();
}
