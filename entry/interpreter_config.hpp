// How the embedded interpreter is configured before it starts: which Python
// it is (its executable, and so its prefixes) and whether a virtual
// environment is used.
#pragma once

#include <Python.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::python {

// <prefix>/bin/python3.13 of the installation whose library this process
// runs; nothing when it cannot be found.
std::optional<std::filesystem::path> installation_executable();

// The virtual environment named by VIRTUAL_ENV (its value, or null): its
// bin/python when it was made from this Python version, else why not.
struct venv_choice {
  std::optional<std::filesystem::path> executable;
  std::optional<std::string> refusal;
};
venv_choice virtual_environment(const char* variable);

// A problem met while starting the interpreter, for the host's logger: the
// library writes nothing to the process's streams itself.
void log_start_up_problem(const std::string& text);

// Starts the interpreter without signal handlers, as the Python found above.
PyStatus initialize_python();

// CPython's signal module, first imported on the thread that started the
// interpreter, makes a SIGINT left at its default action raise
// KeyboardInterrupt, even without signal handlers installed. Imports it and
// gives SIGINT back to the host, so that Ctrl-C keeps doing what the host
// chose. Runs holding the interpreter lock, after our own start-up.
void keep_host_interrupt();

}  // namespace vesk::python
