#include "host_program/interactive.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <editline/readline.h>

#include "host_program/front_end.hpp"
#include "host_program/python_main.hpp"

namespace vesk_host {

namespace {

constexpr const char* prompt_text = ">>> ";
constexpr const char* continuation_text = "... ";
constexpr int history_limit = 1000;

std::optional<std::string> history_path() {
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe): read before any thread starts
  if (!home || !*home) return std::nullopt;
  return std::string(home) + "/.vesk_python_history";
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool is_exit_command(std::string_view line) {
  return line == "exit" || line == "quit" || line == "exit()" || line == "quit()";
}

struct free_deleter {
  void operator()(char* text) const noexcept { std::free(text); }  // NOLINT(cppcoreguidelines-no-malloc)
};
using line_buffer = std::unique_ptr<char, free_deleter>;

}  // namespace

int run_prompt() {
  main_console console;
  if (const vesk::Any failure = console.start(); !failure.is_none()) return report(failure, false, stdout, stderr);

  const std::optional<std::string> history = history_path();
  using_history();
  stifle_history(history_limit);
  // A missing or unreadable history file only means starting afresh.
  if (history) read_history(history->c_str());

  int status = 0;
  bool more = false;
  for (;;) {
    const line_buffer input(readline(more ? continuation_text : prompt_text));
    if (!input) {
      std::fputc('\n', stdout);  // the shell's prompt then starts on a line of its own
      break;
    }
    if (!trimmed(input.get()).empty()) add_history(input.get());
    if (!more && is_exit_command(trimmed(input.get()))) break;
    const main_console::outcome outcome = console.push(input.get());
    if (outcome.exit_status) {
      status = *outcome.exit_status;
      break;
    }
    more = outcome.more;
  }
  if (history) write_history(history->c_str());
  return status;
}

int run_standard_input() {
  std::string code;
  char buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) code.append(buffer, count);
  return run_main_source("<stdin>", code, {});
}

}  // namespace vesk_host
