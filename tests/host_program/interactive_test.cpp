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
      setenv("HOME", home.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): a fresh single-threaded child
      setenv("TERM", "dumb", 1);        // NOLINT(concurrency-mt-unsafe)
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

TEST(InteractiveTest, KeepsOneNamespaceContinuesBlocksAndKeepsHistory) {
  const scratch_directory home;
  {
    terminal_session session(home.path());
    ASSERT_TRUE(session.started());
    ASSERT_TRUE(session.expect(">>> ")) << session.output();
    const struct {
      const char* line;
      const char* shown;   // the output the line gives, before the next prompt
      const char* prompt;  // the next prompt
    } steps[] = {
        {"x = 5", "", ">>> "},
        {"x", "5\r\n", ">>> "},
        {"def twice(a):", "", "... "},
        {"    return a * 2", "", "... "},
        {"", "", ">>> "},
        {"twice(x)", "10\r\n", ">>> "},
        {"_ + 1", "11\r\n", ">>> "},
        {"for i in range(2):", "", "... "},
        {"    print(i, shop.Cart.standard_discount())", "", "... "},
        {"", "0 10.0\r\n1 10.0\r\n", ">>> "},
        {"None", "", ">>> "},
        {"'text'", "'text'\r\n", ">>> "},
        {"1/0",
         "Traceback (most recent call last):\r\n  File \"<stdin>\", line 1, in <module>\r\n"
         "ZeroDivisionError: division by zero\r\n",
         ">>> "},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.line);
      session.type(std::string(step.line) + "\r");
      ASSERT_TRUE(session.expect(std::string(step.shown) + step.prompt)) << session.output();
      // Before the output, nothing but the echo of the line.
      std::string before = session.skipped();
      const std::string echo = std::string(step.line) + "\r\n";
      for (auto at = before.find(echo); at != std::string::npos; at = before.find(echo)) before.erase(at, echo.size());
      EXPECT_EQ(before, "") << session.output();
    }
    // Ctrl-C drops an unfinished statement, and the prompt goes on.
    session.type("for i in range(3):\r");
    ASSERT_TRUE(session.expect("... ")) << session.output();
    session.type("\x03");
    ASSERT_TRUE(session.expect("\r\nKeyboardInterrupt\r\n>>> ")) << session.output();
    session.type("x\r");
    ASSERT_TRUE(session.expect("5\r\n>>> ")) << session.output();
    session.type("quit\r");
    EXPECT_EQ(session.finish(), 0) << session.output();
  }
  {
    terminal_session session(home.path());
    ASSERT_TRUE(session.expect(">>> ")) << session.output();
    session.type("\x10\x10\x10\x10\r");  // four lines back in history (quit, x, for, 1/0): "1/0"
    EXPECT_TRUE(session.expect("ZeroDivisionError: division by zero")) << session.output();
    ASSERT_TRUE(session.expect(">>> ")) << session.output();
    session.type("import sys; sys.exit(4)\r");
    EXPECT_EQ(session.finish(), 4) << session.output();
  }
}

}  // namespace
}  // namespace vesk_host_test
