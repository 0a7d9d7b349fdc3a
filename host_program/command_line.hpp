// The command line of vesk-host: python3's own, which CPython parses, plus
// the program's options, which are taken out first.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vesk_host {

enum class run_mode {
  python,      // what python3 would run: -c, -m, a file, -, the prompt
  expression,  // -e EXPR [ARGS...]
  statements,  // --statements CODE [ARGS...]
  stubs,       // --stubs MODULE [-o FILE]
};

struct options {
  run_mode mode = run_mode::python;
  std::string argument;                   // the expression, code or module name of a host mode
  std::vector<std::string> arguments;     // what follows a host mode's argument: sys.argv[1:]
  std::vector<std::string> python_argv;   // argv[0] and what CPython parses
  std::optional<std::string> extension;   // --extension PATH
  std::optional<std::string> output;      // -o FILE, with --stubs: where the text goes instead of stdout
  bool help = false;                      // python3's help was asked for: the program's follows it
};

// Parsing ended the run: a usage mistake in the program's own options.
struct early_exit {
  int status = 0;
  std::string out;  // for stdout
  std::string err;  // for stderr
};

inline constexpr int usage_status = 2;

std::variant<options, early_exit> parse_command_line(int argc, const char* const* argv);

// The program's own options, as `-h` lists them after python3's.
std::string host_options_help();

}  // namespace vesk_host
