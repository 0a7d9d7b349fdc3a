// The host program is the Python that runs: child processes, virtual
// environments and Ctrl-C behave as under python3.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "program_paths.hpp"
#include "test_support.hpp"

namespace vesk_host_test {
namespace {

// Removes at most one trailing newline; any other trailing whitespace stays.
std::string without_newline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A non-zero status only adds a nonfatal failure, and the output is still returned, so the
// caller's comparison also reports what was printed.
std::string python_output(const std::vector<std::string>& arguments, const process_options& options = {}) {
  const process_result result = run_process(arguments, options);
  EXPECT_EQ(result.status, 0) << result.err;
  return without_newline(result.out);
}

// The program is the Python its children run: sys.executable names it, and
// the prefixes are the installation's.
TEST(InterpreterIdentityTest, SysExecutableIsTheHostProgram) {
  // sys.executable is an absolute path even when host_program is relative, so the expected value
  // is made absolute.
  EXPECT_EQ(python_output({host_program, "-c", "import sys; print(sys.executable)"}),
            std::filesystem::absolute(host_program).string());
  // Equal base and current values mean the program does not run as a virtual environment of its
  // own.
  EXPECT_EQ(python_output({host_program, "-c",
                           "import sys; print(sys._base_executable == sys.executable, sys.prefix == sys.base_prefix)"}),
            "True True");
}

// A virtual environment made by the program runs the program, with the
// environment's packages and the host modules; VIRTUAL_ENV alone does not
// change which Python runs, as with python3.
TEST(InterpreterIdentityTest, VirtualEnvironmentsMadeByTheProgramRunIt) {
  const scratch_directory scratch;
  const std::filesystem::path venv = scratch.path() / "env";
  // --without-pip makes the environment without installing pip into it.
  const process_result made = run_process({host_program, "-m", "venv", "--without-pip", venv.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  // The path hard-codes the python3.13 layout of the environment's site-packages.
  scratch.write("env/lib/python3.13/site-packages/only_in_env.py", "WHERE = 'the environment'\n");

  const std::string python = (venv / "bin" / "python").string();
  // sys.executable must be the environment's bin/python as given, not the program it leads to, and
  // shop must be reachable without an import.
  EXPECT_EQ(python_output({python, "-c",
                           "import sys, only_in_env; print(only_in_env.WHERE, sys.prefix, sys.executable, "
                           "shop.Cart.standard_discount())"}),
            "the environment " + venv.string() + " " + python + " 10.0");

  process_options activated;
  // Only VIRTUAL_ENV is set, with no environment interpreter used, so the module must stay
  // unimportable, with status 1.
  activated.environment = {{"VIRTUAL_ENV", venv.string()}};
  const process_result outside = run_process({host_program, "-c", "import only_in_env"}, activated);
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.err.find("No module named 'only_in_env'"), std::string::npos) << outside.err;
}

TEST(InterpreterIdentityTest, ChildProcessesRunThisPython) {
  const scratch_directory scratch;
  // Spawn pools, a ProcessPoolExecutor on spawn, an isolated subprocess and a forkserver pool each
  // start fresh interpreters. The expected output needs each of them to be the host program, and
  // the discount lines need shop in the children too.
  const auto script = scratch.write("workers.py",
                                    "import concurrent.futures, multiprocessing, subprocess, sys\n"
                                    "def square(x):\n"
                                    "    return x * x\n"
                                    "def discount():\n"
                                    "    return shop.Cart.standard_discount()\n"
                                    "if __name__ == '__main__':\n"
                                    "    spawn = multiprocessing.get_context('spawn')\n"
                                    "    with spawn.Pool(2) as pool:\n"
                                    "        print(pool.map(square, [1, 2, 3]))\n"
                                    "    with concurrent.futures.ProcessPoolExecutor(2, mp_context=spawn) as pool:\n"
                                    "        print(list(pool.map(square, [4, 5])))\n"
                                    "    subprocess.run([sys.executable, '-I', '-c', "
                                    "'import sys; print(sys.version_info[:2], shop.Cart.standard_discount())'], check=True)\n"
                                    "    forkserver = multiprocessing.get_context('forkserver')\n"
                                    "    with forkserver.Pool(1) as pool:\n"
                                    "        print(pool.apply(discount))\n");
  const process_result result = run_host_program({script.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  // Any warning or traceback from a child would appear on stderr and fail this check.
  EXPECT_EQ(result.out, "[1, 4, 9]\n[16, 25]\n(3, 13) 10.0\n10.0\n");
  EXPECT_EQ(result.err, "");
}

TEST(InterpreterIdentityTest, InterruptRaisesKeyboardInterruptInTheScript) {
  const scratch_directory scratch;
  // The first SIGINT arrives inside the try and is caught as KeyboardInterrupt. The second is
  // outside any handler and ends the script.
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
  // The 20-second deadline is below the 30-second sleeps, so a signal that is never delivered ends
  // in a timeout and not a long wait.
  options.deadline = std::chrono::seconds(20);
  const process_result result = run_host_program({script.string()}, options);
  // After clean-up the process ends by SIGINT, so that a calling shell
  // loop stops too.
  EXPECT_EQ(result.signal, SIGINT);
  EXPECT_EQ(result.out, "caught\n");
  EXPECT_EQ(result.err, "Traceback (most recent call last):\n  File \"" + script.string() +
                            "\", line 7, in <module>\n    os.kill(os.getpid(), signal.SIGINT)\n"
                            "    ~~~~~~~^^^^^^^^^^^^^^^^^^^^^^^^^^^^\nKeyboardInterrupt\n");
}

}  // namespace
}  // namespace vesk_host_test
