/*
 * Checks how parse_command_line splits a python3-style command line between the host's own options
 * and CPython. The parse helper adds the program name as argv[0], and each result is either
 * options, holding the mode, argument, python_argv, program arguments, extension, output and help,
 * or an early_exit carrying a status and out and err texts. The first test tables accepted lines
 * and the fields they must yield; the second tables mistakes and the usage text they must print.
 */
#include "host_program/command_line.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace vesk_host {
namespace {

// Prepends vesk-host so the given arguments start at argv[1], as argc and argv arrive from main.
std::variant<options, early_exit> parse(std::initializer_list<const char*> arguments) {
  std::vector<const char*> argv{"vesk-host"};
  argv.insert(argv.end(), arguments);
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

using texts = std::vector<std::string>;

// The program's options are taken out; everything else goes to CPython as
// it was given, and what follows -c, -m, a file or - is never looked at.
TEST(CommandLineTest, TakesOutTheProgramsOwnOptionsAndLeavesPython3sToCPython) {
  // Fields left out of a case take their defaults: no program arguments, no extension or output,
  // and help off.
  struct case_t {
    std::initializer_list<const char*> arguments;
    run_mode mode;
    std::string argument;
    texts python_argv;  // after argv[0]
    texts program_arguments = {};
    std::optional<std::string> extension = std::nullopt;
    std::optional<std::string> output = std::nullopt;
    bool help = false;
  };
  // CPython option values are skipped so they are not read as -e: -X dev and
  // --check-hash-based-pycs always take the next word, -W -e reads the second -e as -W's value,
  // and a bundle like -Bc takes the next word as code while -c1 carries it inline. After -e or
  // --statements and its text, later words become program arguments even when they look like
  // options. -h in a bundle or --help-all sets help, but -c -h does not, since -h is the code
  // there.
  const case_t cases[] = {
      {{}, run_mode::python, "", {}},
      {{"-e", "1 + 2"}, run_mode::expression, "1 + 2", {}},
      {{"-I", "-X", "dev", "-e", "1", "a", "-c"}, run_mode::expression, "1", {"-I", "-X", "dev"}, {"a", "-c"}},
      {{"--statements", "return 1", "x"}, run_mode::statements, "return 1", {}, {"x"}},
      {{"--statements=pass"}, run_mode::statements, "pass", {}},
      {{"--stubs", "vesk"}, run_mode::stubs, "vesk", {}},
      {{"--stubs", "shop", "-o", "shop.pyi"}, run_mode::stubs, "shop", {}, {}, std::nullopt, "shop.pyi"},
      {{"-o", "out/v.pyi", "--stubs", "vesk"}, run_mode::stubs, "vesk", {}, {}, std::nullopt, "out/v.pyi"},
      {{"--extension", "/lib/x.so", "-e", "a"}, run_mode::expression, "a", {}, {}, "/lib/x.so"},
      {{"--extension=y.so", "-q"}, run_mode::python, "", {"-q"}, {}, "y.so"},
      {{"-c", "x = 1", "-e", "--stubs"}, run_mode::python, "", {"-c", "x = 1", "-e", "--stubs"}},
      {{"-Bc", "code", "-e"}, run_mode::python, "", {"-Bc", "code", "-e"}},
      {{"-c1", "-e"}, run_mode::python, "", {"-c1", "-e"}},
      {{"-m", "json.tool", "-e", "--", "-m"}, run_mode::python, "", {"-m", "json.tool", "-e", "--", "-m"}},
      {{"-Wdefault", "-e", "2"}, run_mode::expression, "2", {"-Wdefault"}},
      {{"-W", "-e", "-e", "3"}, run_mode::expression, "3", {"-W", "-e"}},
      {{"-X", "importtime", "script.py", "-e", "1"}, run_mode::python, "", {"-X", "importtime", "script.py", "-e", "1"}},
      {{"-", "-e", "1"}, run_mode::python, "", {"-", "-e", "1"}},
      {{"--", "-e"}, run_mode::python, "", {"--", "-e"}},
      {{"--check-hash-based-pycs", "always", "-e", "4"}, run_mode::expression, "4", {"--check-hash-based-pycs", "always"}},
      {{"-Z"}, run_mode::python, "", {"-Z"}},
      {{"-bh"}, run_mode::python, "", {"-bh"}, {}, std::nullopt, std::nullopt, true},
      {{"--help-all"}, run_mode::python, "", {"--help-all"}, {}, std::nullopt, std::nullopt, true},
      {{"-c", "-h"}, run_mode::python, "", {"-c", "-h"}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const char* argument : c.arguments) label += std::string(argument) + " ";
    SCOPED_TRACE(label);
    const auto parsed = parse(c.arguments);
    const auto* result = std::get_if<options>(&parsed);
    // On an early exit the failure message shows the error text the parser produced.
    ASSERT_NE(result, nullptr) << std::get<early_exit>(parsed).err;
    EXPECT_EQ(result->mode, c.mode);
    EXPECT_EQ(result->argument, c.argument);
    // python_argv keeps the program name as its first item, so the expected list is built the same
    // way.
    texts python_argv{"vesk-host"};
    python_argv.insert(python_argv.end(), c.python_argv.begin(), c.python_argv.end());
    EXPECT_EQ(result->python_argv, python_argv);
    EXPECT_EQ(result->arguments, c.program_arguments);
    EXPECT_EQ(result->extension, c.extension);
    EXPECT_EQ(result->output, c.output);
    EXPECT_EQ(result->help, c.help);
  }
}

// Mistakes in the program's own options are worded as python3 words its own.
TEST(CommandLineTest, MistakesInTheProgramsOptionsExitWithPython3sUsage) {
  // Each mistake exits early; a trailing -o after --stubs MODULE is reported as an unexpected
  // argument rather than a missing value, and -o without --stubs is refused even when another mode
  // is given.
  const struct {
    std::initializer_list<const char*> arguments;
    const char* message;
  } cases[] = {
      {{"-e"}, "Argument expected for the -e option\n"},
      {{"--statements"}, "Argument expected for the --statements option\n"},
      {{"--extension"}, "Argument expected for the --extension option\n"},
      {{"--stubs", "vesk", "-o"}, "Unexpected argument after --stubs MODULE: -o\n"},
      {{"--stubs", "vesk", "extra"}, "Unexpected argument after --stubs MODULE: extra\n"},
      {{"-o", "x.pyi"}, "The -o option goes with --stubs only\n"},
      {{"-o", "x.pyi", "-e", "a"}, "The -o option goes with --stubs only\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto parsed = parse(c.arguments);
    const auto* result = std::get_if<early_exit>(&parsed);
    ASSERT_NE(result, nullptr);
    // The exit uses usage_status and leaves the out text empty.
    EXPECT_EQ(result->status, usage_status);
    EXPECT_TRUE(result->out.empty());
    // err is exactly the message followed by the two usage lines naming vesk-host.
    EXPECT_EQ(result->err, std::string(c.message) +
                               "usage: vesk-host [option] ... [-c cmd | -m mod | file | -] [arg] ...\n"
                               "Try `vesk-host -h' for more information.\n");
  }
}

}  // namespace
}  // namespace vesk_host
