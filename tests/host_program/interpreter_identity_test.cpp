// The embedded interpreter names the Python that runs: child processes,
// virtual environments and Ctrl-C behave as under python3.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "program_paths.hpp"
#include "test_support.hpp"

namespace vesk_host_test {
namespace {

std::string without_newline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// sys.executable of vesk-host, checked to be a Python 3.13 that runs.
std::string embedded_executable() {
  const process_result result = run_host_program({"-c", "import sys\nreturn sys.executable"});
  EXPECT_EQ(result.status, 0) << result.err;
  return without_newline(result.out);
}

TEST(InterpreterIdentityTest, SysExecutableIsTheEmbeddedPython) {
  const std::string executable = embedded_executable();
  ASSERT_TRUE(std::filesystem::exists(executable)) << executable;
  const process_result version = run_process({executable, "-c", "import sys; print(sys.version_info[:2])"});
  EXPECT_EQ(version.out, "(3, 13)\n") << version.err;
  const process_result paths =
      run_host_program({"-c", "import sys\nreturn f'{sys._base_executable == sys.executable} {sys.prefix == sys.base_prefix}'"});
  EXPECT_EQ(paths.out, "True True\n") << paths.err;
}

TEST(InterpreterIdentityTest, VirtualEnvironmentsOfThisVersionAreUsed) {
  const scratch_directory scratch;
  const std::filesystem::path venv = scratch.path() / "env";
  const process_result made = run_process({embedded_executable(), "-m", "venv", "--without-pip", venv.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  scratch.write("env/lib/python3.13/site-packages/only_in_env.py", "WHERE = 'the environment'\n");

  process_options inside;
  inside.environment = {{"VIRTUAL_ENV", venv.string()}};
  const process_result used =
      run_host_program({"-c", "import sys, only_in_env\nreturn f'{only_in_env.WHERE} {sys.prefix} {sys.executable}'"}, inside);
  EXPECT_EQ(used.status, 0) << used.err;
  EXPECT_EQ(used.out, "the environment " + venv.string() + " " + (venv / "bin" / "python").string() + "\n");
  EXPECT_EQ(used.err, "");

  // Without the variable the package is not there.
  process_options outside;
  outside.environment = {{"VIRTUAL_ENV", std::nullopt}};
  EXPECT_EQ(run_host_program({"-c", "import only_in_env"}, outside).status, 1);

  // An environment of another Python is refused, and the interpreter starts
  // as itself.
  scratch.write("old/pyvenv.cfg", "home = /usr/bin\nversion = 3.11.7\n");
  scratch.write("old/bin/python", "");
  process_options other;
  other.environment = {{"VIRTUAL_ENV", (scratch.path() / "old").string()}};
  const process_result refused = run_host_program({"-c", "import sys\nreturn sys.prefix == sys.base_prefix"}, other);
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(refused.out, "True\n");
  EXPECT_EQ(refused.err, "WARNING: vesk python: VIRTUAL_ENV (" + (scratch.path() / "old").string() +
                             ") is a virtual environment of Python 3.11.7, not of the embedded Python 3.13; it is "
                             "not used.\n");
}

TEST(InterpreterIdentityTest, ChildProcessesRunThisPython) {
  const scratch_directory scratch;
  const auto script = scratch.write("workers.py",
                                    "import concurrent.futures, multiprocessing, subprocess, sys\n"
                                    "def square(x):\n"
                                    "    return x * x\n"
                                    "if __name__ == '__main__':\n"
                                    "    spawn = multiprocessing.get_context('spawn')\n"
                                    "    with spawn.Pool(2) as pool:\n"
                                    "        print(pool.map(square, [1, 2, 3]))\n"
                                    "    with concurrent.futures.ProcessPoolExecutor(2, mp_context=spawn) as pool:\n"
                                    "        print(list(pool.map(square, [4, 5])))\n"
                                    "    subprocess.run([sys.executable, '-c', "
                                    "'import sys; print(sys.version_info[:2])'], check=True)\n");
  const process_result result = run_host_program({script.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "[1, 4, 9]\n[16, 25]\n(3, 13)\n");
  EXPECT_EQ(result.err, "");
}

TEST(InterpreterIdentityTest, InterruptRaisesKeyboardInterruptInTheScript) {
  const scratch_directory scratch;
  const auto script = scratch.write("interrupted.py",
                                    "import os, signal, time\n"
                                    "try:\n"
                                    "    os.kill(os.getpid(), signal.SIGINT)\n"
                                    "    time.sleep(30)\n"
                                    "except KeyboardInterrupt:\n"
                                    "    print('caught')\n"
                                    "os.kill(os.getpid(), signal.SIGINT)\n"
                                    "time.sleep(30)\n");
  process_options options;
  options.deadline = std::chrono::seconds(20);
  const process_result result = run_host_program({script.string()}, options);
  EXPECT_EQ(result.status, 130);
  EXPECT_EQ(result.out, "caught\n");
  EXPECT_EQ(result.err, "Traceback (most recent call last):\n  File \"" + script.string() +
                            "\", line 7, in <module>\n    os.kill(os.getpid(), signal.SIGINT)\n"
                            "    ~~~~~~~^^^^^^^^^^^^^^^^^^^^^^^^^^^^\nKeyboardInterrupt\n");
}

}  // namespace
}  // namespace vesk_host_test
