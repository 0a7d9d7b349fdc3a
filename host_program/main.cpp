// vesk-host: a python3 whose programs see the host runtime's modules, plus
// host evaluations of expressions and statements and the stubs of host
// modules.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host_program/command_line.hpp"
#include "host_program/extension_loader.hpp"
#include "host_program/front_end.hpp"
#include "host_program/python_main.hpp"
#include "host_program/shop_module.hpp"
#include "vesk/error.hpp"
#include "vesk/init.hpp"
#include "vesk/logger.hpp"
#include "vesk/string.hpp"

namespace {

constexpr int failure_status = 1;

void print_failure(const std::string& text) { std::fprintf(stderr, "vesk-host: %s\n", text.c_str()); }

// Writes the stubs to the file; a failure is reported as python3 words a
// file it cannot open.
int write_stubs(const vesk::Any& stubs, const std::string& path) {
  const auto text = vesk::String::cast(stubs);
  if (!text) return vesk_host::report(stubs, false, stdout, stderr);
  const std::string bytes = text->toUTF8();
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  const bool written = file && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size() &&
                       std::fflush(file.get()) == 0;
  if (!written) {
    const int error = errno;
    std::fprintf(stderr, "vesk-host: can't write file '%s': [Errno %d] %s\n", path.c_str(), error,
                 std::strerror(error));  // NOLINT(concurrency-mt-unsafe)
    return failure_status;
  }
  return 0;
}

// An evaluation that ended by an unhandled KeyboardInterrupt.
bool interrupted(const vesk::Any& result) {
  const auto error = vesk::Error::cast(result);
  if (!error) return false;
  // The last line of Python's report names the exception's type; without
  // a report, the message is that line.
  const auto origin = error->origin();
  std::string report = origin ? origin->report().toUTF8() : std::string();
  if (report.empty()) report = error->message().toUTF8();
  while (!report.empty() && report.back() == '\n') report.pop_back();
  const std::size_t newline = report.rfind('\n');
  const std::string last = report.substr(newline == std::string::npos ? 0 : newline + 1);
  return last == "KeyboardInterrupt" || last.starts_with("KeyboardInterrupt: ");
}

// As python3 does after an unhandled KeyboardInterrupt: ends the process by
// SIGINT, so that a calling shell sees the signal.
[[noreturn]] void exit_by_interrupt() {
  std::fflush(nullptr);
  std::signal(SIGINT, SIG_DFL);
  std::raise(SIGINT);
  std::_Exit(128 + SIGINT);
}

int run_host_mode(const vesk_host::options& options, bool& by_interrupt) {
  using vesk_host::run_mode;
  switch (options.mode) {
    case run_mode::expression: {
      vesk_host::prepare_command("-e", options.arguments);
      const vesk::Any result = vesk_host::evaluate_expression(options.argument);
      by_interrupt = interrupted(result);
      return vesk_host::report(result, true, stdout, stderr);
    }
    case run_mode::statements: {
      vesk_host::prepare_command("--statements", options.arguments);
      const vesk::Any result = vesk_host::evaluate_statements(options.argument);
      by_interrupt = interrupted(result);
      return vesk_host::report(result, false, stdout, stderr);
    }
    case run_mode::stubs:
      if (options.output) return write_stubs(vesk_host::generate_stubs(options.argument), *options.output);
      return vesk_host::report(vesk_host::generate_stubs(options.argument), false, stdout, stderr);
    case run_mode::python:
      break;
  }
  return failure_status;
}

}  // namespace

int main(int argc, char** argv) {
  vesk::set_stderr_logging(true);

  auto parsed = vesk_host::parse_command_line(argc, argv);
  if (const auto* done = std::get_if<vesk_host::early_exit>(&parsed)) {
    std::fputs(done->out.c_str(), stdout);
    std::fputs(done->err.c_str(), stderr);
    return done->status;
  }
  const auto& options = std::get<vesk_host::options>(parsed);

  const std::string extension_path = options.extension.value_or(vesk_host::default_extension_path().string());
  auto opened = vesk_host::open_extension(extension_path);
  if (const auto* failure = std::get_if<std::string>(&opened)) {
    print_failure(*failure);
    return failure_status;
  }
  const auto& extension = std::get<vesk_host::opened_extension>(opened);

  if (extension.program.start) {
    // CPython parses python3's options before anything runs: -h, -V and
    // mistakes end the run here, with python3's words and statuses.
    std::vector<char*> python_argv;
    for (const std::string& argument : options.python_argv) python_argv.push_back(const_cast<char*>(argument.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    python_argv.push_back(nullptr);
    int exit_status = 0;
    if (extension.program.start(static_cast<int>(options.python_argv.size()), python_argv.data(), &exit_status) != 0) {
      if (options.help && exit_status == 0) std::fputs(vesk_host::host_options_help().c_str(), stdout);
      return exit_status;
    }
  } else if (options.mode == vesk_host::run_mode::python) {
    print_failure(extension_path + ": this extension cannot run Python programs; use -e, --statements or --stubs.");
    return failure_status;
  }

  // The example module is defined with the runtime's own classes, when the
  // loader runs the start-up handlers, so it exists before any Python runs.
  vesk::add_init_handler(vesk::InitLevel::Classes, vesk_host::register_shop_module);
  if (const auto failure = vesk_host::start_extension(extension, extension_path)) {
    print_failure(*failure);
    return failure_status;
  }
  if (options.mode == vesk_host::run_mode::python) return extension.program.run();
  bool by_interrupt = false;
  const int status = run_host_mode(options, by_interrupt);
  vesk_host::finish_python();
  if (by_interrupt) exit_by_interrupt();
  return status;
}
