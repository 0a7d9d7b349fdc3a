#include "language/package_walk.hpp"

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/python_activity.hpp"
#include "language/module_catalogue.hpp"

namespace vesk::python {
namespace {

// The pending error ends the walk: interrupts and exits reach the caller.
bool stops_walk() {
  return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit);
}

String describe_pending_error() {
  py_ref error = py_ref::steal(PyErr_GetRaisedException());
  py_ref text = py_ref::steal(error ? PyObject_Str(error.get()) : nullptr);
  clear_python_error();
  String type = String::fromUTF8(error ? Py_TYPE(error.get())->tp_name : "Error");
  const auto message = text ? String::cast(from_python(text.get())) : std::nullopt;
  clear_python_error();
  if (!message || message->isEmpty()) return type;
  return String(type.str() + u": " + message->str());
}

// The pending error of an import or a listing: ends the walk, or is
// cleared (and reported when the walk says so). False when it ends it.
bool handle_failure(package_walk& walk, const String& python_name) {
  if (!PyErr_Occurred()) return true;
  if (stops_walk()) {
    walk.stopped = true;
    return false;
  }
  const String reason = describe_pending_error();
  if (walk.report) {
    ++walk.failures;
    get_logger().log(log_warning,
                     String(u"Unable to import the module {}: {}").arg(python_name).arg(reason));
  }
  return true;
}

// The real path of the file the module would be loaded from, found without
// importing it; empty for modules without one (builtin, namespace packages).
std::string module_file(const String& python_name) {
  py_ref util = py_ref::steal(PyImport_ImportModule("importlib.util"));
  py_ref spec = py_ref::steal(
      util ? PyObject_CallMethod(util.get(), "find_spec", "s", python_name.toUTF8().c_str()) : nullptr);
  if (!spec || spec.get() == Py_None) return {};
  py_ref has_location = py_ref::steal(PyObject_GetAttrString(spec.get(), "has_location"));
  py_ref origin = py_ref::steal(PyObject_GetAttrString(spec.get(), "origin"));
  if (!has_location || !origin) return {};
  // A finder's spec may hold anything here, even what fails as a truth value.
  const int located = PyObject_IsTrue(has_location.get());
  if (located <= 0 || !PyUnicode_Check(origin.get())) return {};
  py_ref os_path = py_ref::steal(PyImport_ImportModule("os.path"));
  py_ref real = py_ref::steal(
      os_path ? PyObject_CallMethod(os_path.get(), "realpath", "O", origin.get()) : nullptr);
  const char* text = real && PyUnicode_Check(real.get()) ? PyUnicode_AsUTF8(real.get()) : nullptr;
  return text ? std::string(text) : std::string();
}

}  // namespace

bool interrupted_quietly(package_walk& walk) {
  if (walk.stopped || !walk.interrupts || !PyList_Check(walk.interrupts) || PyList_GET_SIZE(walk.interrupts) == 0) {
    return walk.stopped;
  }
  if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  walk.stopped = true;
  return true;
}

std::optional<Module> walk_module(package_walk& walk, const String& python_name, const String& host_name,
                                  int depth) {
  if (const int stop = PyErr_CheckSignals(); stop < 0) {
    handle_failure(walk, python_name);
    return std::nullopt;
  }
  if (interrupted_quietly(walk)) return std::nullopt;
  const std::string file = module_file(python_name);
  // A module that cannot even be found is not imported (and reported once).
  if (PyErr_Occurred()) {
    handle_failure(walk, python_name);
    return std::nullopt;
  }
  if (!file.empty() && !walk.files.insert(file).second) return std::nullopt;
  py_ref imported = py_ref::steal(PyImport_ImportModule(python_name.toUTF8().c_str()));
  if (!imported) {
    handle_failure(walk, python_name);
    return std::nullopt;
  }
  auto module = register_imported(host_name, imported.get());
  // Converting its members runs Python code, which may drop an interrupt.
  if (PyErr_CheckSignals() < 0) handle_failure(walk, python_name);
  if (interrupted_quietly(walk) || !module) return std::nullopt;
  if (depth >= max_package_depth) return module;
  py_ref path = py_ref::steal(PyObject_GetAttrString(imported.get(), "__path__"));
  if (!path) {
    clear_python_error();
    return module;  // not a package
  }
  const std::vector<String> names = listed_modules(path.get(), true);
  if (!handle_failure(walk, python_name)) return std::nullopt;
  for (const String& name : names) {
    if (skipped_name(name)) continue;
    const auto loaded = walk_module(walk, String(python_name.str() + u"." + name.str()),
                                    String(host_name.str() + u"." + name.str()), depth + 1);
    if (walk.stopped) return std::nullopt;
    if (loaded) attach_module_property(*module, *loaded, name);
  }
  return module;
}

}  // namespace vesk::python
