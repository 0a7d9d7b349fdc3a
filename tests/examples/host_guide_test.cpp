// The example host programs run as the host developer's guide says, and
// every C++ and CMake sample of the guide is quoted from them, so that the
// guide is compiled with the build and cannot drift from the API.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace vesk_host_test {
namespace {

namespace fs = std::filesystem;

const fs::path source_dir = VESK_SOURCE_DIR;

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string trimmed(const std::string& line) {
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

std::vector<std::string> trimmed_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(trimmed(line));
  return lines;
}

struct code_sample {
  std::string language;
  int line = 0;  // of the opening fence, from 1
  std::vector<std::string> lines;
};

// The fenced blocks of a Markdown text, with their language.
std::vector<code_sample> fenced_blocks(const std::string& markdown) {
  std::vector<code_sample> samples;
  std::istringstream stream(markdown);
  code_sample* open = nullptr;
  int number = 0;
  for (std::string line; std::getline(stream, line);) {
    ++number;
    if (line.starts_with("```")) {
      if (open) {
        open = nullptr;
      } else {
        samples.push_back({trimmed(line.substr(3)), number, {}});
        open = &samples.back();
      }
    } else if (open) {
      open->lines.push_back(trimmed(line));
    }
  }
  return samples;
}

bool quotes(const std::vector<std::string>& text, const std::vector<std::string>& sample) {
  return std::search(text.begin(), text.end(), sample.begin(), sample.end()) != text.end();
}

TEST(HostGuideTest, EveryCodeSampleIsQuotedFromACompiledExample) {
  std::vector<std::vector<std::string>> examples;
  for (const fs::directory_entry& entry : fs::directory_iterator(source_dir / "examples" / "host")) {
    examples.push_back(trimmed_lines(read_text(entry.path())));
  }
  const std::vector<code_sample> samples = fenced_blocks(read_text(source_dir / "docs" / "host-guide.md"));
  int checked = 0;
  for (const code_sample& sample : samples) {
    if (sample.language != "cpp" && sample.language != "cmake") continue;
    ++checked;
    const bool found = std::any_of(examples.begin(), examples.end(),
                                   [&](const std::vector<std::string>& text) { return quotes(text, sample.lines); });
    std::string shown;
    for (const std::string& line : sample.lines) shown += line + "\n";
    EXPECT_TRUE(found) << "docs/host-guide.md:" << sample.line << ": no example under examples/host has\n" << shown;
  }
  // Loading, evaluating, errors, threads, a host module, blocking, the CMake project.
  EXPECT_GE(checked, 7);
  EXPECT_TRUE(read_text(source_dir / "README.md").find("(docs/host-guide.md)") != std::string::npos);
}

TEST(HostGuideTest, ExampleHostProgramsRun) {
  const std::string missing = "/nonexistent/libvesk_python.so";
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    int status;
    std::string out;  // exactly
    std::string err;  // contained
  } cases[] = {
      {"minimal", {VESK_MINIMAL_HOST}, 0, "1 + 2 = 3\n", ""},
      {"guide",
       {VESK_GUIDE_HOST},
       0,
       "amount: 10\n"
       "total: 6, count: 3\n"
       "error: 'coffee'\n"
       "Python type: KeyError\n"
       "traceback:\n"
       "Traceback (most recent call last):\n"
       "  File \"<string>\", line 1, in <module>\n"
       "KeyError: 'coffee'\n"
       "sum of squares below 400: 21253400\n"
       "green tea on the shelf: 5\n",
       ""},
      {"minimal, no extension there", {VESK_MINIMAL_HOST, missing}, 1, "", missing},
      {"guide, no extension there", {VESK_GUIDE_HOST, missing}, 1, "", missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    process_options options;
    // The blocking function waits for another thread that runs Python: a
    // hang fails here.
    options.deadline = std::chrono::seconds(60);
    const process_result result = run_process(c.arguments, options);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace vesk_host_test
