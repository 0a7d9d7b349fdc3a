/*
 * Runs a program as a child process with its standard streams captured, and provides a temporary
 * directory for tests. `run_process` builds the child's environment and file actions, then spawns
 * it with `posix_spawn`. It feeds any input and reads stdout and stderr together until a deadline.
 * It then reaps the child, killing it with SIGKILL and failing the calling test if the deadline
 * passes. `pipe_pair` owns its descriptors and closes any end still open, so every exit, including
 * a thrown exception, releases them. `scratch_directory` makes a unique directory with `mkdtemp`
 * and removes it recursively when destroyed.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cerrno>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace vesk_host_test {

namespace {

// The POSIX calls checked here return 0 on success, so any other value throws with the call's
// name.
void check(int status, const char* what) {
  if (status != 0) throw std::runtime_error(std::string(what) + " failed");
}

struct pipe_pair {
  std::array<int, 2> ends{-1, -1};
  // O_CLOEXEC keeps the parent's ends out of the child, and a dup2 onto 0, 1 or 2 gives a
  // descriptor without that flag. Without it the child would hold the write ends of the output
  // pipes, and drain would never see end of file.
  pipe_pair() { check(pipe2(ends.data(), O_CLOEXEC), "pipe2"); }
  ~pipe_pair() {
    for (int fd : ends) close_end(fd);
  }
  pipe_pair(const pipe_pair&) = delete;
  pipe_pair& operator=(const pipe_pair&) = delete;
  int read_end() const { return ends[0]; }
  int write_end() const { return ends[1]; }
  void close_read() { close_end(ends[0]); }
  void close_write() { close_end(ends[1]); }

 private:
  // Setting the end to -1 makes a second close harmless, so an explicit close before the
  // destructor is fine.
  static void close_end(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// Parses each NAME=value of environ into a map and applies the options in order, setting a name or
// erasing it on nullopt. It returns NAME=value texts sorted by name. For example, PATH=/bin with
// options {PATH, nullopt} and {A, 1} gives just "A=1".
std::vector<std::string> environment_with(const process_options& options) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    // The split is at the first '=', so a value may itself contain '='. An entry with no '=' is
    // dropped.
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : options.environment) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> result;
  result.reserve(variables.size());
  for (const auto& [name, value] : variables) {
    std::string entry = name;
    entry.append("=").append(value);
    result.push_back(std::move(entry));
  }
  return result;
}

// The pointers point into `texts`, which must outlive the result and not be resized. The trailing
// nullptr ends the list, as argv and envp require.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Reads both pipes until each reaches its end or the deadline passes;
// reading one at a time could block the child on the other. False at the
// deadline.
bool drain(int out_fd, int err_fd, process_result& result, std::chrono::steady_clock::time_point deadline) {
  // Index 0 is stdout and index 1 is stderr, matching the order of `sinks`.
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The remaining time is truncated to milliseconds, so under 1 ms left counts as the deadline
    // reached.
    if (left <= 0) return false;
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    if (ready == 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // poll ignores a negative descriptor, and -1 marks a stream that has ended.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::array<char, 4096> buffer{};
      const ssize_t count = read(fds[i].fd, buffer.data(), buffer.size());
      if (count > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return true;
}

}  // namespace

process_result run_process(const std::vector<std::string>& arguments, const process_options& options) {
  pipe_pair in, out, err;
  posix_spawn_file_actions_t actions;
  check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, in.read_end(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), STDERR_FILENO);
  if (options.directory) posix_spawn_file_actions_addchdir_np(&actions, options.directory->c_str());

  std::vector<std::string> argument_texts = arguments;
  std::vector<std::string> environment = environment_with(options);
  const std::vector<char*> argv = pointers_to(argument_texts);
  const std::vector<char*> envp = pointers_to(environment);
  pid_t pid = 0;
  // This is posix_spawn, not posix_spawnp, so the first argument must be a path, with no search of
  // PATH. The arguments must not be empty.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // On failure the pipes are closed by their destructors as the exception leaves.
  check(spawned, "posix_spawn");

  // The parent drops the child's ends. Without closing the write ends of out and err, drain would
  // wait for end of file until the deadline.
  in.close_read();
  out.close_write();
  err.close_write();
  if (options.input) {
    // A child that exits without reading must fail the write, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    // Small inputs fit in the pipe, so writing them first cannot deadlock.
    const std::string& text = *options.input;
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t count = write(in.write_end(), text.data() + written, text.size() - written);
      if (count < 0 && errno == EINTR) continue;
      // A write of 0, or an error such as EPIPE (SIGPIPE being ignored), stops the writing and
      // drops the rest of the input.
      if (count <= 0) break;  // the child stopped reading
      written += static_cast<std::size_t>(count);
    }
  }
  // Closing gives the child end of file on stdin. With no input this end is simply unused.
  in.close_write();

  process_result result;
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  if (!drain(out.read_end(), err.read_end(), result, deadline)) {
    // A child that closed its streams but hangs is caught by the wait below.
    kill(pid, SIGKILL);
    result.timed_out = true;
  }
  int wait_status = 0;
  // Polls with WNOHANG every millisecond until the child is reaped, waitpid fails with something
  // other than EINTR, or the deadline passes.
  while (!result.timed_out) {
    const pid_t done = waitpid(pid, &wait_status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    usleep(1000);
  }
  if (result.timed_out) {
    // A blocking wait after SIGKILL reaps the killed child and fills wait_status with its signal.
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  if (result.timed_out) {
    result.status = -1;
    // ADD_FAILURE is non-fatal, so the caller still gets the result and what was printed.
    ADD_FAILURE() << arguments.front() << " still ran after " << options.deadline.count()
                  << " ms and was killed.\nstdout:\n" << result.out << "\nstderr:\n" << result.err;
  }
  result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  return result;
}

scratch_directory::scratch_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk-host-test-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, so `pattern` becomes the created path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

scratch_directory::~scratch_directory() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing, and a removal that fails is
  // ignored.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path scratch_directory::write(const std::string& name, const std::string& content) const {
  std::filesystem::path file = path_ / name;
  // `name` may contain subfolders, and they are created first. The file is written in binary, so
  // text is stored byte for byte and an existing file is overwritten.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

}  // namespace vesk_host_test
