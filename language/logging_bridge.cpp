#include "language/logging_bridge.hpp"

#include <Python.h>

#include <mutex>
#include <unordered_set>

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"
#include "entry/host_api.hpp"
#include "entry/program_start.hpp"

namespace vesk::python {
namespace {

// In a host application the bridge is a handler on the root logger, at
// INFO; basicConfig configures the root logger as though the bridge were not
// there (python3 makes it a no-op once the root logger has a handler), and
// keeps it. In a Python program Python's logging is python3's, root level
// WARNING, no handler and the last-resort printing included: the bridge sees
// each record after the logger's own handlers, and the host logger gets it
// without printing it again.
constexpr const char* bridge_script = R"(
import sys

def install():
    import logging, functools

    class VeskLogHandler(logging.Handler):
        def emit(self, record):
            _vesk_forward(record.levelno, self.format(record), as_program)

    bridge = VeskLogHandler()
    if as_program:
        @functools.wraps(logging.Logger.callHandlers)
        def callHandlers(self, record, _original=logging.Logger.callHandlers):
            _original(self, record)
            bridge.handle(record)
        logging.Logger.callHandlers = callHandlers
    else:
        logging.root.setLevel(logging.INFO)
        logging.root.addHandler(bridge)

        @functools.wraps(logging.basicConfig)
        def basicConfig(*args, _original=logging.basicConfig, **kwargs):
            with logging._lock:
                present = bridge in logging.root.handlers
                if present:
                    logging.root.removeHandler(bridge)
                try:
                    _original(*args, **kwargs)
                finally:
                    if present and bridge not in logging.root.handlers:
                        logging.root.addHandler(bridge)

        logging.basicConfig = basicConfig

# logging costs a third of the start-up: the bridge is installed when the
# module is first imported, right after it ran.
class VeskLoggingHook:
    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name != 'logging':
            return None
        # The finders ahead of this one have already declined.
        finders = list(sys.meta_path)
        for finder in finders[finders.index(cls) + 1:] if cls in finders else finders:
            if finder is cls or not hasattr(finder, 'find_spec'):
                continue
            spec = finder.find_spec(name, path, target)
            if spec is not None:
                break
        else:
            return None
        loader = spec.loader
        if loader is None or not hasattr(loader, 'exec_module'):
            return spec
        run = loader.exec_module
        def exec_module(module):
            run(module)
            del loader.exec_module
            if cls in sys.meta_path:
                sys.meta_path.remove(cls)
            install()
        loader.exec_module = exec_module
        return spec

if 'logging' in sys.modules:
    install()
else:
    sys.meta_path.insert(0, VeskLoggingHook)
)";

// Records the program's Python already printed: the host's own stderr
// output leaves them out. Keyed by the record's instance, alive until the
// sinks have seen it.
struct shown_records {
  std::mutex lock;
  std::unordered_set<const void*> records;
};

shown_records& shown() {
  static auto* set = new shown_records;  // records may be logged while the process exits
  return *set;
}

const void* identity_of(const LogRecord& record) { return record.as<object_value_instance>(); }

PyObject* forward(PyObject* /*module*/, PyObject* const* arguments, Py_ssize_t count) {
  if (count != 3) {
    PyErr_SetString(PyExc_TypeError, "_vesk_forward takes a level, a message and whether it was shown");
    return nullptr;
  }
  const long long level = PyLong_AsLongLong(arguments[0]);
  if (level == -1 && PyErr_Occurred()) return nullptr;
  if (!PyUnicode_Check(arguments[1])) {
    PyErr_SetString(PyExc_TypeError, "the message must be a str");
    return nullptr;
  }
  const int was_shown = PyObject_IsTrue(arguments[2]);
  if (was_shown < 0) return nullptr;
  const LogRecord record(level, text_from_python(arguments[1]));
  if (was_shown != 0) {
    std::lock_guard guard(shown().lock);
    shown().records.insert(identity_of(record));
  }
  {
    // The sinks may run here, and may need the interpreter lock.
    Py_BEGIN_ALLOW_THREADS get_logger().log(record);
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}

PyMethodDef forward_definition{"_vesk_forward", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forward)),
                               METH_FASTCALL, nullptr};

// The host's stderr output in a Python program: host records only.
void print_host_records(const LogRecord& record) {
  {
    std::lock_guard guard(shown().lock);
    if (shown().records.erase(identity_of(record)) > 0) return;
  }
  std::string line = log_level_name(record.level()).toUTF8() + ": " + record.message().toUTF8() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void run_logging_bridge() {
  python_ensure_initialized();
  const bool program = running_as_program();
  if (program) {
    set_stderr_logging(false);
    add_log_sink(print_host_records);
  }
  gil_guard gil;
  py_ref globals = py_ref::steal(PyDict_New());
  py_ref function = py_ref::steal(PyCFunction_New(&forward_definition, nullptr));
  if (!globals || !function || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0 ||
      PyDict_SetItemString(globals.get(), "_vesk_forward", function.get()) < 0 ||
      PyDict_SetItemString(globals.get(), "as_program", program ? Py_True : Py_False) < 0) {
    PyErr_Clear();
    return;
  }
  py_ref done = py_ref::steal(PyRun_String(bridge_script, Py_file_input, globals.get(), globals.get()));
  // Python's logging then works without the host.
  if (!done) PyErr_Clear();
}

}  // namespace vesk::python
