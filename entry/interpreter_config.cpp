/*
 * Picks the Python executable that the embedded interpreter reports, then starts it.
 * initialize_python reads VIRTUAL_ENV through virtual_environment, which accepts the environment
 * only when its pyvenv.cfg version has the compiled major.minor and its bin/python exists.
 * Otherwise initialize_python falls back to installation_executable, which looks for the
 * interpreter beside the loaded libpython. A refused environment is reported through the host's
 * logger, not the process's streams. keep_host_interrupt is a separate step that hands SIGINT back
 * to the host once the interpreter runs.
 */
#include "entry/interpreter_config.hpp"

#include <dlfcn.h>

#include <csignal>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <string_view>

#include "bridge/py_ref.hpp"
#include "vesk/vesk.hpp"

namespace vesk::python {
namespace {

namespace fs = std::filesystem;

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // find_last_not_of cannot be npos here, since a non-blank was found; for "  ab " first is 2 and
  // last is 3, so substr(2, 2) gives "ab".
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The "version" of a virtual environment's pyvenv.cfg ("3.13.0"); empty when
// the file has none.
std::string venv_version(const fs::path& config) {
  // A missing or unreadable file yields no lines, so the result is empty, which
  // virtual_environment takes as "not a virtual environment".
  std::ifstream file(config);
  std::string line;
  while (std::getline(file, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string_view key = trimmed(std::string_view(line).substr(0, equals));
    // The first matching key wins and its value is trimmed: "version = 3.13.0" gives "3.13.0".
    if (key == "version" || key == "version_info") return std::string(trimmed(std::string_view(line).substr(equals + 1)));
  }
  return {};
}

// "3.13" of "3.13.0" or "3.13.0.final.0".
std::string_view major_minor(std::string_view version) {
  const auto first = version.find('.');
  if (first == std::string_view::npos) return version;
  const auto second = version.find('.', first + 1);
  // With no second dot, second is npos and the whole text is kept: "3.13" stays "3.13", while
  // "3.13.0" (first 1, second 4) gives "3.13".
  return version.substr(0, second);
}

}  // namespace

std::optional<fs::path> installation_executable() {
  Dl_info info{};
  // dladdr on a libpython symbol names the file that symbol was loaded from; failure, or no file
  // name, means nothing can be derived.
  if (dladdr(reinterpret_cast<const void*>(&Py_InitializeFromConfig), &info) == 0 || !info.dli_fname) return {};
  try {
    // <prefix>/lib/libpython3.13.so: the interpreter is <prefix>/bin/python3.13.
    const fs::path library = fs::canonical(info.dli_fname);
    const fs::path executable = library.parent_path().parent_path() / "bin" /
                                ("python" + std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION));
    if (fs::exists(executable)) return executable;
  } catch (const std::exception&) {
  }
  return {};
}

venv_choice virtual_environment(const char* variable) {
  venv_choice choice;
  if (!variable || !*variable) return choice;
  const fs::path root = variable;
  const std::string version = venv_version(root / "pyvenv.cfg");
  const std::string ours = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
  const fs::path executable = root / "bin" / "python";
  std::error_code ignored;
  // The error_code overload keeps exists from throwing; an empty version means either no
  // pyvenv.cfg or no version key in it.
  if (version.empty() || !fs::exists(executable, ignored)) {
    choice.refusal = "VIRTUAL_ENV (" + root.string() + ") is not a virtual environment; it is not used.";
  } else if (major_minor(version) != ours) {
    choice.refusal = "VIRTUAL_ENV (" + root.string() + ") is a virtual environment of Python " + version +
                     ", not of the embedded Python " + ours + "; it is not used.";
  } else {
    choice.executable = executable;
  }
  return choice;
}

void log_start_up_problem(const std::string& text) {
  get_logger().log(log_warning, String::fromUTF8("vesk python: " + text));
}

void keep_host_interrupt() {
  struct sigaction host {};
  if (sigaction(SIGINT, nullptr, &host) != 0) return;
  const py_ref module = py_ref::steal(PyImport_ImportModule("_signal"));
  // Python's record is reset only when the host left SIGINT at the plain default action; the
  // host's saved action is then written back over whatever signal.signal installed.
  if (module && host.sa_handler == SIG_DFL && (host.sa_flags & SA_SIGINFO) == 0) {
    // Python's own record of the handler follows the process's.
    const py_ref default_action = py_ref::steal(PyObject_GetAttrString(module.get(), "SIG_DFL"));
    const py_ref done = py_ref::steal(
        default_action ? PyObject_CallMethod(module.get(), "signal", "iO", SIGINT, default_action.get()) : nullptr);
    sigaction(SIGINT, &host, nullptr);
  }
  // A failed import, attribute lookup or call leaves an exception pending; it is cleared so that
  // start-up goes on without one.
  PyErr_Clear();
}

PyStatus initialize_python() {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // The host application owns the process: its signal handlers, its C
  // streams and its command line are left alone.
  config.install_signal_handlers = 0;
  config.configure_c_stdio = 0;
  config.parse_argv = 0;
  // sys.executable and the prefixes name the Python that runs, so that child
  // processes (multiprocessing, subprocess, venv) start the same one.
  const venv_choice venv = virtual_environment(std::getenv("VIRTUAL_ENV"));  // NOLINT(concurrency-mt-unsafe)
  if (venv.refusal) log_start_up_problem(*venv.refusal);
  std::optional<fs::path> executable = venv.executable ? venv.executable : installation_executable();
  PyStatus status = PyStatus_Ok();
  if (executable) status = PyConfig_SetBytesString(&config, &config.executable, executable->c_str());
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  // Runs on every path, also after a failed SetBytesString, so the strings the config allocated
  // are freed.
  PyConfig_Clear(&config);
  return status;
}

}  // namespace vesk::python
