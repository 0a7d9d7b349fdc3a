// The command line of vesk-host: which mode to run and on what.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vesk_host {

enum class run_mode {
  prompt_or_stdin,  // no argument: the prompt on a terminal, else stdin as statements
  expression,       // -e EXPR
  statements,       // -c CODE
  file,             // FILE.py [ARGS...]
  stubs,            // --stubs MODULE [-o FILE]
  module,           // -m MODULE [ARGS...]
};

struct options {
  run_mode mode = run_mode::prompt_or_stdin;
  std::string argument;                  // the expression, code, file path or module name
  std::vector<std::string> arguments;    // what follows FILE.py or -m MODULE: the program's own
  std::optional<std::string> extension;  // --extension PATH
  std::optional<std::string> output;     // -o FILE, with --stubs: where the text goes instead of stdout
};

// Parsing ended the run: --help, or a usage mistake.
struct early_exit {
  int status = 0;
  std::string out;  // for stdout
  std::string err;  // for stderr
};

inline constexpr int usage_status = 2;

std::variant<options, early_exit> parse_command_line(int argc, const char* const* argv);

}  // namespace vesk_host
