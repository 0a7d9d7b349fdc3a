#include "host_program/command_line.hpp"

#include <array>
#include <memory>
#include <string>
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

std::variant<options, early_exit> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"Runs Python code inside the host runtime. Without a mode it starts an interactive prompt "
               "on a terminal, or runs standard input as statements.",
               "vesk-host"};
  app.formatter(std::make_shared<plain_formatter>());
  app.footer("At most one of -e, -c, FILE.py and --stubs may be given.");
  options parsed;
  std::string extension;
  std::array<std::string, 4> values;  // one per mode, in run_mode order from expression on
  const std::array<CLI::Option*, 4> modes = {
      app.add_option("-e", values[0], "Evaluate the expression and print its value")->type_name("EXPR"),
      app.add_option("-c", values[1], "Run the code as statements; print its value unless None")->type_name("CODE"),
      app.add_option("FILE.py", values[2], "Run the Python file as statements"),
      app.add_option("--stubs", values[3], "Print the Python stubs of the host module")->type_name("MODULE"),
  };
  for (std::size_t i = 0; i < modes.size(); ++i) {
    for (std::size_t j = i + 1; j < modes.size(); ++j) modes[i]->excludes(modes[j]);
  }
  CLI::Option* extension_option =
      app.add_option("--extension", extension, "Load the language extension from this shared library instead of "
                                               "libvesk_python.so beside the executable")
          ->type_name("PATH");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return early_exit{0, app.help(), {}};
  } catch (const CLI::ParseError& e) {
    return early_exit{usage_status, {}, "vesk-host: " + std::string(e.what()) + "\n" + app.help()};
  }

  static constexpr std::array mode_of = {run_mode::expression, run_mode::statements, run_mode::file,
                                         run_mode::stubs};
  for (std::size_t i = 0; i < modes.size(); ++i) {
    if (modes[i]->count() > 0) {
      parsed.mode = mode_of[i];
      parsed.argument = std::move(values[i]);
    }
  }
  if (extension_option->count() > 0) parsed.extension = std::move(extension);
  return parsed;
}

}  // namespace vesk_host
