#include "host_program/interactive.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <editline/readline.h>

#include "host_program/front_end.hpp"
#include "host_program/python_main.hpp"

namespace vesk_host {

namespace {

constexpr const char* prompt_text = ">>> ";
constexpr const char* continuation_text = "... ";
constexpr int history_limit = 1000;

std::optional<std::string> history_path() {
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe): read before any thread starts
  if (!home || !*home) return std::nullopt;
  return std::string(home) + "/.vesk_python_history";
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool is_exit_command(std::string_view line) {
  return line == "exit" || line == "quit" || line == "exit()" || line == "quit()";
}

struct free_deleter {
  void operator()(char* text) const noexcept { std::free(text); }  // NOLINT(cppcoreguidelines-no-malloc)
};
using line_buffer = std::unique_ptr<char, free_deleter>;

// Ctrl-C while a line is being read drops the line, as python3's prompt
// does; while Python runs, Python's own handler raises KeyboardInterrupt.
// The handler wakes the key reader through a pipe, so that an interrupt
// just before the reader waits is not missed.
volatile std::sig_atomic_t interrupted = 0;
std::array<int, 2> wake_pipe{-1, -1};

void on_interrupt(int /*signal*/) {
  interrupted = 1;
  const char byte = 0;
  [[maybe_unused]] const ssize_t ignored = write(wake_pipe[1], &byte, 1);
}

// Reads a key for the line editor; an interrupt ends the line.
int read_key(FILE* stream) {
  std::array<pollfd, 2> fds{pollfd{fileno(stream), POLLIN, 0}, pollfd{wake_pipe[0], POLLIN, 0}};
  for (;;) {
    if (interrupted) return EOF;
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return EOF;
    }
    if (fds[1].revents != 0) {
      char drained[16];
      [[maybe_unused]] const ssize_t ignored = read(wake_pipe[0], drained, sizeof drained);
      continue;  // `interrupted` is set
    }
    unsigned char key = 0;
    const ssize_t count = read(fileno(stream), &key, 1);
    if (count == 1) return key;
    if (count < 0 && errno == EINTR) continue;
    return EOF;
  }
}

// Reads one line with our interrupt handler in place of Python's.
std::optional<std::string> read_line(const char* prompt) {
  struct sigaction ours{};
  struct sigaction previous{};
  ours.sa_handler = on_interrupt;
  sigemptyset(&ours.sa_mask);
  interrupted = 0;
  sigaction(SIGINT, &ours, &previous);
  const line_buffer input(readline(prompt));
  sigaction(SIGINT, &previous, nullptr);
  if (!input) return std::nullopt;
  return std::string(input.get());
}

}  // namespace

int run_prompt() {
  main_console console;
  if (const vesk::Any failure = console.start(); !failure.is_none()) return report(failure, false, stdout, stderr);

  // Before the editor starts (the history calls start it): it takes its key
  // reader and signal handling from these then.
  if (pipe2(wake_pipe.data(), O_CLOEXEC | O_NONBLOCK) == 0) {
    rl_catch_signals = 0;
    rl_getc_function = read_key;
  }
  const std::optional<std::string> history = history_path();
  using_history();
  stifle_history(history_limit);
  // A missing or unreadable history file only means starting afresh.
  if (history) read_history(history->c_str());

  int status = 0;
  bool more = false;
  for (;;) {
    const std::optional<std::string> input = read_line(more ? continuation_text : prompt_text);
    if (!input && interrupted) {
      std::fputs("\nKeyboardInterrupt\n", stdout);
      std::fflush(stdout);
      console.reset();
      more = false;
      continue;
    }
    if (!input) {
      std::fputc('\n', stdout);  // the shell's prompt then starts on a line of its own
      break;
    }
    if (!trimmed(*input).empty()) add_history(input->c_str());
    if (!more && is_exit_command(trimmed(*input))) break;
    const main_console::outcome outcome = console.push(*input);
    if (outcome.exit_status) {
      status = *outcome.exit_status;
      break;
    }
    more = outcome.more;
  }
  if (history) write_history(history->c_str());
  return status;
}

int run_standard_input() {
  std::string code;
  char buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) code.append(buffer, count);
  return run_main_source("<stdin>", code, {});
}

}  // namespace vesk_host
