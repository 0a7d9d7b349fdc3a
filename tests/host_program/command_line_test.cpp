#include "host_program/command_line.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace vesk_host {
namespace {

std::variant<options, early_exit> parse(std::initializer_list<const char*> arguments) {
  std::vector<const char*> argv{"vesk-host"};
  argv.insert(argv.end(), arguments);
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLineTest, SelectsOneModeWithItsArgument) {
  struct case_t {
    std::initializer_list<const char*> arguments;
    run_mode mode;
    std::string argument;
    std::optional<std::string> extension;
    std::vector<std::string> program_arguments = {};
    std::optional<std::string> output = std::nullopt;
  };
  const case_t cases[] = {
      {{}, run_mode::prompt_or_stdin, "", std::nullopt},
      {{"-e", "1 + 2"}, run_mode::expression, "1 + 2", std::nullopt},
      {{"-c", "x = 1\nprint(x)"}, run_mode::statements, "x = 1\nprint(x)", std::nullopt},
      {{"script.py"}, run_mode::file, "script.py", std::nullopt},
      {{"--stubs", "vesk"}, run_mode::stubs, "vesk", std::nullopt},
      {{"--stubs", "shop", "-o", "shop.pyi"}, run_mode::stubs, "shop", std::nullopt, {}, "shop.pyi"},
      {{"-o", "out/v.pyi", "--stubs", "vesk"}, run_mode::stubs, "vesk", std::nullopt, {}, "out/v.pyi"},
      {{"--extension", "/lib/x.so", "-e", "a"}, run_mode::expression, "a", "/lib/x.so"},
      {{"-c", "", "--extension=y.so"}, run_mode::statements, "", "y.so"},
      {{"--extension", "z.so"}, run_mode::prompt_or_stdin, "", "z.so"},
      // What follows the file or the module is the program's, options too.
      {{"file.py", "--stubs", "vesk"}, run_mode::file, "file.py", std::nullopt, {"--stubs", "vesk"}},
      {{"file.py", "-o", "x"}, run_mode::file, "file.py", std::nullopt, {"-o", "x"}},
      {{"one.py", "two.py"}, run_mode::file, "one.py", std::nullopt, {"two.py"}},
      {{"--extension", "x.so", "-m", "json.tool", "-e", "--", "-m"},
       run_mode::module,
       "json.tool",
       "x.so",
       {"-e", "--", "-m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    const auto parsed = parse(c.arguments);
    const auto* result = std::get_if<options>(&parsed);
    ASSERT_NE(result, nullptr) << std::get<early_exit>(parsed).err;
    EXPECT_EQ(result->mode, c.mode);
    EXPECT_EQ(result->argument, c.argument);
    EXPECT_EQ(result->extension, c.extension);
    EXPECT_EQ(result->arguments, c.program_arguments);
    EXPECT_EQ(result->output, c.output);
  }
}

TEST(CommandLineTest, UsageMistakesExitWithUsageOnStderr) {
  const std::initializer_list<const char*> cases[] = {
      {"--bogus"},
      {"-e"},
      {"--extension"},
      {"-e", "a", "-c", "b"},
      {"-e", "a", "file.py"},
      {"--stubs", "vesk", "-c", "b"},
      {"-e", "a", "-e", "b"},
      {"-m"},
      {"-c", "a", "-m", "json.tool"},
      // -o names where the stubs go: nothing else writes a file.
      {"-o", "x.pyi"},
      {"-e", "a", "-o", "x.pyi"},
      {"--stubs", "vesk", "-o"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(*arguments.begin());
    const auto parsed = parse(arguments);
    const auto* result = std::get_if<early_exit>(&parsed);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, usage_status);
    EXPECT_TRUE(result->out.empty());
    EXPECT_NE(result->err.find("Usage:"), std::string::npos) << result->err;
  }
}

TEST(CommandLineTest, HelpGoesToStdoutAndSucceeds) {
  for (const char* flag : {"--help", "-h"}) {
    const auto parsed = parse({flag});
    const auto* result = std::get_if<early_exit>(&parsed);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, 0);
    EXPECT_TRUE(result->err.empty());
    for (const char* option : {"Usage:", "-e", "-c", "--stubs", "-o", "--extension", "FILE.py"}) {
      EXPECT_NE(result->out.find(option), std::string::npos) << option;
    }
  }
}

}  // namespace
}  // namespace vesk_host
