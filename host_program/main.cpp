// vesk-host: runs Python code through the language extension of the host
// runtime, from the command line, a file, standard input or a prompt.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "host_program/command_line.hpp"
#include "host_program/extension_loader.hpp"
#include "host_program/front_end.hpp"
#include "host_program/interactive.hpp"
#include "host_program/python_main.hpp"
#include "host_program/shop_module.hpp"
#include "vesk/init.hpp"
#include "vesk/logger.hpp"
#include "vesk/string.hpp"

namespace {

constexpr int failure_status = 1;

void print_failure(const std::string& text) { std::fprintf(stderr, "vesk-host: %s\n", text.c_str()); }

// The file's bytes; nothing, with errno set, when it cannot be read.
std::optional<std::string> read_file(const std::string& path) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) bytes.append(buffer, count);
  if (std::ferror(file.get())) return std::nullopt;
  return bytes;
}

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

int run(const vesk_host::options& options, const std::string& file_code) {
  using vesk_host::run_mode;
  switch (options.mode) {
    case run_mode::expression:
      vesk_host::prepare_command("-e", options.arguments);
      return vesk_host::report(vesk_host::evaluate_expression(options.argument), true, stdout, stderr);
    case run_mode::statements:
      vesk_host::prepare_command("-c", options.arguments);
      return vesk_host::report(vesk_host::evaluate_statements(options.argument), false, stdout, stderr);
    case run_mode::file:
      return vesk_host::run_main_source(options.argument, file_code, options.arguments);
    case run_mode::module:
      return vesk_host::run_main_module(options.argument, options.arguments);
    case run_mode::stubs:
      if (options.output) return write_stubs(vesk_host::generate_stubs(options.argument), *options.output);
      return vesk_host::report(vesk_host::generate_stubs(options.argument), false, stdout, stderr);
    case run_mode::prompt_or_stdin:
      return isatty(STDIN_FILENO) ? vesk_host::run_prompt() : vesk_host::run_standard_input();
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

  // Read before the language starts, so that a wrong path fails at once.
  std::string file_code;
  if (options.mode == vesk_host::run_mode::file) {
    auto code = read_file(options.argument);
    if (!code) {
      // As python3 words it, with its usage status.
      const int error = errno;
      std::fprintf(stderr, "vesk-host: can't open file '%s': [Errno %d] %s\n", options.argument.c_str(), error,
                   std::strerror(error));  // NOLINT(concurrency-mt-unsafe)
      return vesk_host::usage_status;
    }
    file_code = std::move(*code);
  }

  // The example module is defined with the runtime's own classes, when the
  // loader runs the start-up handlers, so it exists before any Python runs.
  vesk::add_init_handler(vesk::InitLevel::Classes, vesk_host::register_shop_module);

  const auto extension = options.extension.value_or(vesk_host::default_extension_path().string());
  if (const auto failure = vesk_host::load_extension(extension)) {
    print_failure(*failure);
    return failure_status;
  }
  vesk_host::take_keyboard_interrupts();
  const int status = run(options, file_code);
  vesk_host::finish_python();
  return status;
}
