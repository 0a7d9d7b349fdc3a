// The interactive prompt, driven through a pseudo-terminal.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "program_paths.hpp"
#include "test_support.hpp"

namespace vesk_host_test {
namespace {

// A vesk-host with a terminal for all its streams.
class terminal_session {
 public:
  explicit terminal_session(const std::filesystem::path& home) {
    pid_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // NOLINTBEGIN(concurrency-mt-unsafe): a fresh single-threaded child
      setenv("HOME", home.c_str(), 1);
      setenv("TERM", "xterm", 1);
      setenv("PYTHONSTARTUP", (home / "startup.py").c_str(), 1);
      unsetenv("PYTHON_BASIC_REPL");
      setenv("PYTHON_COLORS", "0", 1);
      // NOLINTEND(concurrency-mt-unsafe)
      execl(host_program.c_str(), host_program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~terminal_session() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (terminal_ >= 0) close(terminal_);
  }
  terminal_session(const terminal_session&) = delete;
  terminal_session& operator=(const terminal_session&) = delete;

  bool started() const { return pid_ > 0; }

  void type(const std::string& keys) const { ASSERT_EQ(write(terminal_, keys.data(), keys.size()), ssize_t(keys.size())); }

  // Reads until `text` shows up after what earlier calls consumed. The
  // limit only keeps a broken prompt from hanging the suite.
  bool expect(const std::string& text) {
    for (;;) {
      const auto found = output_.find(text, consumed_);
      if (found != std::string::npos) {
        skipped_ = output_.substr(consumed_, found - consumed_);
        consumed_ = found + text.size();
        return true;
      }
      if (!read_some(30'000)) return false;
    }
  }

  // Reads to the end of the output; the exit status, or -1 when the
  // program is still running after the output ends (it is then stopped, so
  // a broken prompt fails the test instead of hanging it).
  int finish() {
    while (read_some(30'000)) {
    }
    int status = 0;
    for (int tries = 0; tries < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++tries) poll(nullptr, 0, 100);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reaped_ = true;
      return -1;
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return output_; }
  // What the last expect passed over before its text.
  const std::string& skipped() const { return skipped_; }

 private:
  bool read_some(int limit_ms) {
    pollfd fd{terminal_, POLLIN, 0};
    if (poll(&fd, 1, limit_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t count = read(terminal_, buffer, sizeof buffer);
    if (count <= 0) return false;  // EIO once the child has gone
    output_.append(buffer, static_cast<std::size_t>(count));
    return true;
  }

  int terminal_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
  std::size_t consumed_ = 0;
  std::string skipped_;
};

// python3's prompt, with the host modules: UTF-8 editing, completion, the
// startup file, tracebacks with source lines, history kept across sessions
// (also once readline is imported), Ctrl-D.
TEST(InteractiveTest, IsPython3sPromptWithTheHostModules) {
  const scratch_directory home;
  home.write("startup.py", "started = 'yes'\n");
  {
    terminal_session session(home.path());
    ASSERT_TRUE(session.started());
    ASSERT_TRUE(session.expect("Host modules (globals of __main__): python, shop, vesk\r\nPython 3.13"))
        << session.output();
    ASSERT_TRUE(session.expect(">>> ")) << session.output();
    session.type("x = shop.Ca\t");  // completes to "shop.Cart("
    session.type(")\r");
    session.type("print(started, x.standard_discount(), len(\"\xc3\xa9\"), \"\xc3\xa9\")\r");
    EXPECT_TRUE(session.expect("yes 10.0 1 \xc3\xa9\r\n")) << session.output();
    // Backspace removes the whole character.
    session.type("print(repr(\"\xc3\xa9" "a\x7f\"))\r");
    EXPECT_TRUE(session.expect("'\xc3\xa9'\r\n")) << session.output();
    session.type("import readline\r");
    session.type("1/0\r");
    EXPECT_TRUE(session.expect("    1/0\r\n    ~^~\r\nZeroDivisionError: division by zero")) << session.output();
    ASSERT_TRUE(session.expect(">>> ")) << session.output();
    session.type("\x04");
    EXPECT_EQ(session.finish(), 0) << session.output();
    EXPECT_EQ(session.output().find("^D"), std::string::npos) << session.output();
  }
  {
    terminal_session session(home.path());
    ASSERT_TRUE(session.expect(">>> ")) << session.output();
    session.type("\x1bOA\r");  // the last line of the last session: 1/0
    EXPECT_TRUE(session.expect("ZeroDivisionError: division by zero")) << session.output();
    ASSERT_TRUE(session.expect(">>> ")) << session.output();
    session.type("\x04");
    EXPECT_EQ(session.finish(), 0) << session.output();
  }
}

}  // namespace
}  // namespace vesk_host_test
