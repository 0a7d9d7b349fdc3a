/*
 * Copies the main interpreter's text sys.path entries into a new isolated interpreter and starts
 * the logging bridge there. main_sys_path must run first, under the main interpreter's lock, and
 * its result is passed to set_up_sub_interpreter, which runs inside the new interpreter.
 */
#include "entry/sub_interpreter_setup.hpp"

#include <Python.h>

#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"
#include "language/logging_bridge.hpp"

namespace vesk::python {

std::vector<std::string> main_sys_path() {
  std::vector<std::string> paths;
  gil_guard gil;
  PyObject* sys_path = PySys_GetObject("path");  // borrowed
  if (!sys_path || !PyList_Check(sys_path)) return paths;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sys_path); ++i) {
    PyObject* item = PyList_GET_ITEM(sys_path, i);
    // Non-text entries are skipped; one whose UTF-8 form fails is dropped and its error cleared so
    // the loop goes on.
    if (!PyUnicode_Check(item)) continue;
    if (const char* text = PyUnicode_AsUTF8(item)) {
      paths.emplace_back(text);
    } else {
      PyErr_Clear();
    }
  }
  return paths;
}

void set_up_sub_interpreter(const std::vector<std::string>& paths) {
  // The same search path: the entries the main interpreter was given beside
  // the extension (site-packages, archives) and by the host.
  py_ref list = py_ref::steal(PyList_New(0));
  for (const std::string& path : paths) {
    py_ref text = py_ref::steal(PyUnicode_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    // On the first failure the loop stops, keeping the entries appended so far.
    if (!list || !text || PyList_Append(list.get(), text.get()) < 0) break;
  }
  if (!list || PySys_SetObject("path", list.get()) < 0) PyErr_Clear();
  run_logging_bridge();
  // Clears any error left by the path or the bridge, so the new interpreter starts with none
  // pending.
  PyErr_Clear();
}

}  // namespace vesk::python
