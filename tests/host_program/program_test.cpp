// The vesk-host executable, run as a subprocess against the fake extension.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "program_paths.hpp"
#include "test_support.hpp"

namespace vesk_host_test {
namespace {

// Every run that loads the fake extension must show this on stderr exactly once.
constexpr const char* startup_warning = "WARNING: fake extension starting\n";

// Puts the program and "--extension" with the fake extension before the caller's arguments.
process_result host_with_fake(std::vector<std::string> arguments, const process_options& options = {}) {
  arguments.insert(arguments.begin(), {host_program, "--extension", fake_extension});
  return run_process(arguments, options);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// out is compared exactly, while err only has to contain the given text; an empty err therefore
// always matches.
struct run_case {
  const char* label;
  std::vector<std::string> arguments;
  std::optional<std::string> input;
  int status;
  std::string out;  // exactly
  std::string err;  // contained, besides the start-up warning
};

void check_run(const run_case& c, const process_result& result) {
  SCOPED_TRACE(c.label);
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_EQ(result.out, c.out);
  EXPECT_TRUE(contains(result.err, c.err)) << result.err;
  // Log records reach stderr with their level, once.
  EXPECT_EQ(result.err.find(startup_warning), result.err.rfind(startup_warning)) << result.err;
  EXPECT_TRUE(contains(result.err, startup_warning)) << result.err;
}

TEST(ProgramTest, ModesPrintResultsAndReportErrors) {
  // The outputs are whatever the fake extension gives for each input; for example, "hello" comes
  // back reversed as "olleh".
  const run_case cases[] = {
      {"expression", {"-e", "hello"}, {}, 0, "olleh\n", ""},
      {"non-text value: Python's repr", {"-e", "number"}, {}, 0, "repr:42\n", ""},
      {"None expression", {"-e", "none"}, {}, 0, "repr:None\n", ""},
      {"handlers by level, then the entry points", {"-e", "order"}, {}, 0, "1 2 4 init bind\n", ""},
      {"expression error", {"-e", "fail"}, {}, 1, "", "ValueError: failure requested\n"},
      {"statements", {"--statements", "print(1)"}, {}, 0, "executed: print(1)\n", ""},
      {"statements giving None", {"--statements", "x = 1\npass"}, {}, 0, "", ""},
      {"statements error", {"--statements", "raise X"}, {}, 1, "", "RuntimeError: raised on request\n"},
      {"stubs", {"--stubs", "vesk"}, {}, 0, "# stubs for vesk\n", ""},
      {"stubs of a missing module", {"--stubs", "no.such.module"}, {}, 1, "", "'no.such.module'"},
  };
  // The braces build process_options from the case's input and an empty environment.
  for (const auto& c : cases) check_run(c, host_with_fake(c.arguments, {c.input, {}}));
}

TEST(ProgramTest, StubsGoToTheFileNamedByO) {
  const scratch_directory scratch;
  const auto file = scratch.path() / "vesk.pyi";
  const process_result written = host_with_fake({"--stubs", "vesk", "-o", file.string()});
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, "");
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file gets the stubs text without the newline that printing to stdout adds.
  EXPECT_EQ(text, "# stubs for vesk");  // the text exactly, as the language gave it

  const struct {
    const char* label;
    std::string module;
    std::string path;
    std::string err;
  } failures[] = {
      {"missing module: no file", "no.such.module", (scratch.path() / "none.pyi").string(), "'no.such.module'"},
      {"unwritable path", "vesk", (scratch.path() / "no" / "such" / "dir.pyi").string(),
       "can't write file '" + (scratch.path() / "no" / "such" / "dir.pyi").string() + "': [Errno 2] "},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.label);
    const process_result result = host_with_fake({"--stubs", c.module, "-o", c.path});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(contains(result.err, c.err)) << result.err;
    // A failed run must leave no file behind, even where the directory exists.
    EXPECT_FALSE(std::filesystem::exists(c.path));
  }
}

TEST(ProgramTest, UsageMistakesExitWithStatus2) {
  // The first two cases leave an option without its value; the third combines -o with -e. None of
  // them may print the start-up warning, so usage is checked before the extension loads.
  const std::vector<std::string> cases[] = {{"-e"}, {"--statements"}, {"-o", "x", "-e", "a"}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.front());
    const process_result result = host_with_fake(arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(contains(result.err, "usage: ")) << result.err;
    EXPECT_FALSE(contains(result.err, startup_warning)) << result.err;
  }
}

// An extension that only evaluates cannot be the Python of -c, -m, files
// and the prompt: the program says so instead of running nothing.
TEST(ProgramTest, AnExtensionWithoutProgramEntryPointsRunsHostModesOnly) {
  // Covers -c, a script file, and no arguments at all, which would otherwise start the prompt.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"-c", "pass"},
                                                    std::vector<std::string>{"script.py"}, std::vector<std::string>{}}) {
    const process_result result = host_with_fake(arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "cannot run Python programs; use -e, --statements or --stubs")) << result.err;
  }
}

TEST(ProgramTest, ExtensionFailuresExitWithStatus1) {
  const std::string absent = "/nonexistent/libvesk_python.so";
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    std::string err;
  } cases[] = {
      {"unloadable", {host_program, "--extension", absent, "-e", "x"}, {}, absent},
      {"no init entry point", {host_program, "--extension", host_library, "-e", "x"}, {}, "kestrafon_extension_init"},
      {"no vesk.python module",
       {host_program, "--extension", fake_extension, "-e", "x"},
       {{"VESK_FAKE_EXTENSION_BARE", "1"}},
       "'vesk.python' is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const process_result result = run_process(c.arguments, {{}, c.environment});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(contains(result.err, c.err)) << result.err;
  }
}

TEST(ProgramTest, DefaultExtensionIsBesideTheExecutable) {
  const scratch_directory scratch;
  const auto program = scratch.path() / "vesk-host";
  // With no --extension, the copy finds libvesk_python.so only by looking in its own directory.
  std::filesystem::copy_file(host_program, program);
  std::filesystem::copy_file(fake_extension, scratch.path() / "libvesk_python.so");
  const process_result result = run_process({program.string(), "-e", "hello"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "olleh\n");
}

TEST(ProgramTest, DefaultExtensionOfAnInstalledTreeIsInItsLibraryFolder) {
  const scratch_directory scratch;
  const auto program = scratch.path() / "bin" / "vesk-host";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file(host_program, program);
  // VESK_INSTALLED_EXTENSION is relative to the bin folder and lexically_normal folds any "..".
  // The assertion keeps the copy from writing outside the scratch directory.
  const auto installed = (program.parent_path() / VESK_INSTALLED_EXTENSION).lexically_normal();
  ASSERT_TRUE(installed.string().starts_with(scratch.path().string())) << installed;
  std::filesystem::create_directories(installed.parent_path());
  std::filesystem::copy_file(fake_extension, installed);
  const process_result result = run_process({program.string(), "-e", "hello"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "olleh\n");
}

TEST(ProcessRunnerTest, AChildPastItsDeadlineIsKilledAndFailsTheTest) {
  process_options options;
  options.deadline = std::chrono::milliseconds(300);
  process_result result;
  // "exec" makes sleep replace the shell, so killing the child ends the sleep. The expected
  // failure text shows that run_process reports the deadline and the output gathered so far.
  EXPECT_NONFATAL_FAILURE(result = run_process({"/bin/sh", "-c", "echo started; exec sleep 60"}, options),
                          "still ran after 300 ms and was killed.\nstdout:\nstarted\n");
  EXPECT_TRUE(result.timed_out);
  // A killed child reports status -1 together with timed_out.
  EXPECT_EQ(result.status, -1);
}

}  // namespace
}  // namespace vesk_host_test
