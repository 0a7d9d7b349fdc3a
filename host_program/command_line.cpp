#include "host_program/command_line.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <CLI/CLI.hpp>

namespace vesk_host {

namespace {

// Shows an option's value name only: the exclusions are said once, in the
// footer, rather than on every mode.
class plain_formatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* option) const override {
    const std::string& type = option->get_type_name();
    return option->nonpositional() && option->get_type_size() != 0 && !type.empty() ? " " + type : std::string();
  }
};

}  // namespace

namespace {

// As python3 does, everything after the file or the module belongs to the
// program run: the count of arguments that vesk-host parses itself.
int own_argument_count(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "-m") return std::min(i + 2, argc);
    if (argument == "-e" || argument == "-c" || argument == "--stubs" || argument == "-o" ||
        argument == "--extension") {
      ++i;  // its value
      continue;
    }
    if (argument.empty() || argument.front() != '-') return i + 1;  // FILE.py
  }
  return argc;
}

}  // namespace

std::variant<options, early_exit> parse_command_line(int argc, const char* const* argv) {
  const int own = own_argument_count(argc, argv);
  CLI::App app{"Runs Python code inside the host runtime. Without a mode it starts an interactive prompt "
               "on a terminal, or runs standard input as statements.",
               "vesk-host"};
  app.formatter(std::make_shared<plain_formatter>());
  app.footer("At most one of -e, -c, FILE.py, -m and --stubs may be given. Arguments after FILE.py or -m MODULE "
             "are the program's own (sys.argv). -o goes with --stubs only.");
  options parsed;
  std::string extension;
  std::array<std::string, 5> values;  // one per mode, in run_mode order from expression on
  const std::array<CLI::Option*, 5> modes = {
      app.add_option("-e", values[0], "Evaluate the expression and print its value")->type_name("EXPR"),
      app.add_option("-c", values[1], "Run the code as statements; print its value unless None")->type_name("CODE"),
      app.add_option("FILE.py", values[2], "Run the Python file as the module __main__"),
      app.add_option("--stubs", values[3], "Print the Python stubs of the host module")->type_name("MODULE"),
      app.add_option("-m", values[4], "Run the Python module as the module __main__")->type_name("MODULE"),
  };
  for (std::size_t i = 0; i < modes.size(); ++i) {
    for (std::size_t j = i + 1; j < modes.size(); ++j) modes[i]->excludes(modes[j]);
  }
  std::string output;
  CLI::Option* output_option = app.add_option("-o", output, "With --stubs: write the stubs to this file")
                                   ->type_name("FILE")
                                   ->needs(modes[3]);
  CLI::Option* extension_option =
      app.add_option("--extension", extension, "Load the language extension from this shared library instead of "
                                               "libvesk_python.so beside the executable or installed with it")
          ->type_name("PATH");

  try {
    app.parse(own, argv);
  } catch (const CLI::CallForHelp&) {
    return early_exit{0, app.help(), {}};
  } catch (const CLI::ParseError& e) {
    return early_exit{usage_status, {}, "vesk-host: " + std::string(e.what()) + "\n" + app.help()};
  }

  static constexpr std::array mode_of = {run_mode::expression, run_mode::statements, run_mode::file,
                                         run_mode::stubs, run_mode::module};
  for (std::size_t i = 0; i < modes.size(); ++i) {
    if (modes[i]->count() > 0) {
      parsed.mode = mode_of[i];
      parsed.argument = std::move(values[i]);
    }
  }
  if (extension_option->count() > 0) parsed.extension = std::move(extension);
  if (output_option->count() > 0) parsed.output = std::move(output);
  parsed.arguments.assign(argv + own, argv + argc);
  return parsed;
}

}  // namespace vesk_host
