// Helpers of the host program tests: running a program with its standard
// streams captured, and a scratch directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk_host_test {

struct process_result {
  int status = -1;  // the exit status; -1 when killed by a signal
  int signal = 0;   // the signal that ended it, if one did
  bool timed_out = false;  // killed at the deadline
  std::string out;
  std::string err;
};

struct process_options {
  // Fed to standard input, which is /dev/null without it.
  std::optional<std::string> input;
  // Set (or, with no value, removed) on top of this process's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  // A child still running then is killed, and the calling test fails with
  // what it printed: a hang fails the test instead of the suite.
  std::chrono::milliseconds deadline = std::chrono::seconds(120);
  // The child's working directory; this process's without it.
  std::optional<std::filesystem::path> directory = std::nullopt;
};

process_result run_process(const std::vector<std::string>& arguments, const process_options& options = {});

// A fresh directory, removed with everything in it at the end of the scope.
class scratch_directory {
 public:
  scratch_directory();
  ~scratch_directory();
  scratch_directory(const scratch_directory&) = delete;
  scratch_directory& operator=(const scratch_directory&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes a file into the directory; its path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace vesk_host_test
